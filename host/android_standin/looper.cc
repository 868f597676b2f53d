// The looper of the host stand-in: one per thread, an epoll set with an
// eventfd for wake-ups, file descriptors with an identifier or a callback.
#include <android/looper.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

// Runs a poll loop per thread on top of epoll: ALooper_addFd registers descriptors, and
// ALooper_pollOnce waits for them and either runs a descriptor's callback or returns its
// identifier. One epoll_wait can report several descriptors without a callback while a poll
// returns one, so the surplus waits in responses for the next polls. The mutex guards requests,
// responses and next_serial and is not held while waiting or in a callback, so descriptors can be
// added or removed meanwhile. A thread has to call ALooper_prepare before it polls.
struct ALooper {
  struct Request {
    int ident = 0;
    int events = 0;
    ALooper_callbackFunc callback = nullptr;
    void* data = nullptr;
    uint64_t serial = 0;  // tells a re-added descriptor from the one a callback ran for
  };
  // Copied from the request when the descriptor became ready, so handing it out needs no second
  // lookup.
  struct Response {
    int fd;
    int ident;
    int events;
    void* data;
  };

  int epoll_fd = -1;
  int wake_fd = -1;
  // The initial reference belongs to the thread that prepared the looper; ThreadLooper gives it
  // back when that thread ends.
  std::atomic<int> refs{1};
  std::mutex mutex;
  std::map<int, Request> requests;
  uint64_t next_serial = 1;
  // Results for descriptors without a callback, handed out one per poll.
  std::deque<Response> responses;
};

namespace {

struct ThreadLooper {
  ALooper* looper = nullptr;
  ~ThreadLooper() {
    if (looper != nullptr) ALooper_release(looper);
  }
};

thread_local ThreadLooper thread_looper;

// Errors and hang-ups cannot be asked for here: epoll reports them unrequested, and FromEpoll
// passes them on.
uint32_t ToEpoll(int events) {
  uint32_t e = 0;
  if (events & ALOOPER_EVENT_INPUT) e |= EPOLLIN;
  if (events & ALOOPER_EVENT_OUTPUT) e |= EPOLLOUT;
  return e;
}

int FromEpoll(uint32_t e) {
  int events = 0;
  if (e & EPOLLIN) events |= ALOOPER_EVENT_INPUT;
  if (e & EPOLLOUT) events |= ALOOPER_EVENT_OUTPUT;
  if (e & EPOLLERR) events |= ALOOPER_EVENT_ERROR;
  if (e & EPOLLHUP) events |= ALOOPER_EVENT_HANGUP;
  return events;
}

// Monotonic time, so that setting the wall clock cannot stretch or cut a deadline in
// ALooper_pollAll.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ALooper* NewLooper() {
  ALooper* looper = new ALooper;
  looper->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  looper->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = looper->wake_fd;
  // The wake descriptor is in the epoll set but not in requests; ALooper_pollOnce recognises it by
  // its number.
  epoll_ctl(looper->epoll_fd, EPOLL_CTL_ADD, looper->wake_fd, &ev);
  return looper;
}

}  // namespace

extern "C" {

ALooper* ALooper_forThread() { return thread_looper.looper; }

ALooper* ALooper_prepare(int /*opts*/) {
  if (thread_looper.looper == nullptr) thread_looper.looper = NewLooper();
  return thread_looper.looper;
}

void ALooper_acquire(ALooper* looper) { looper->refs.fetch_add(1); }

void ALooper_release(ALooper* looper) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (looper->refs.fetch_sub(1) != 1) return;
  close(looper->wake_fd);
  close(looper->epoll_fd);
  delete looper;
}

// Wakes add up in the eventfd counter, and a single read clears them: three wakes before a poll
// end one wait, not three.
void ALooper_wake(ALooper* looper) {
  const uint64_t one = 1;
  ssize_t n = write(looper->wake_fd, &one, sizeof(one));
  (void)n;
}

int ALooper_addFd(ALooper* looper, int fd, int ident, int events, ALooper_callbackFunc callback,
                  void* data) {
  if (looper == nullptr || fd < 0) return -1;
  std::lock_guard<std::mutex> lock(looper->mutex);
  ALooper::Request request;
  request.ident = callback != nullptr ? ALOOPER_POLL_CALLBACK : ident;
  request.events = events;
  request.callback = callback;
  request.data = data;
  request.serial = looper->next_serial++;
  epoll_event ev = {};
  ev.events = ToEpoll(events);
  ev.data.fd = fd;
  // Adding a known descriptor again replaces its request. EPOLL_CTL_ADD would fail for it, hence
  // the switch to EPOLL_CTL_MOD.
  const bool known = looper->requests.count(fd) != 0;
  if (epoll_ctl(looper->epoll_fd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
  // Stored only after epoll accepted the descriptor, so a failed call leaves the earlier request
  // in place.
  looper->requests[fd] = request;
  return 1;
}

int ALooper_removeFd(ALooper* looper, int fd) {
  if (looper == nullptr) return -1;
  std::lock_guard<std::mutex> lock(looper->mutex);
  auto it = looper->requests.find(fd);
  if (it == looper->requests.end()) return 0;
  looper->requests.erase(it);
  epoll_ctl(looper->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  // A response queued for the descriptor is stale now.
  for (auto r = looper->responses.begin(); r != looper->responses.end();) {
    r = r->fd == fd ? looper->responses.erase(r) : r + 1;
  }
  return 1;
}

int ALooper_pollOnce(int timeoutMillis, int* outFd, int* outEvents, void** outData) {
  ALooper* looper = thread_looper.looper;
  if (looper == nullptr) return ALOOPER_POLL_ERROR;
  auto hand_out = [&](const ALooper::Response& r) {
    if (outFd) *outFd = r.fd;
    if (outEvents) *outEvents = r.events;
    if (outData) *outData = r.data;
    return r.ident;
  };
  {
    // Leftovers of an earlier wait go out first, without waiting. With three ready descriptors the
    // first poll queues three and returns one; the next two polls end here.
    std::lock_guard<std::mutex> lock(looper->mutex);
    if (!looper->responses.empty()) {
      const ALooper::Response r = looper->responses.front();
      looper->responses.pop_front();
      return hand_out(r);
    }
  }
  constexpr int kMaxEvents = 16;
  epoll_event ready[kMaxEvents];
  const int n = epoll_wait(looper->epoll_fd, ready, kMaxEvents, timeoutMillis);
  // An interrupting signal counts as a wake-up, not as a failure.
  if (n < 0) return errno == EINTR ? ALOOPER_POLL_WAKE : ALOOPER_POLL_ERROR;
  if (n == 0) return ALOOPER_POLL_TIMEOUT;
  int result = ALOOPER_POLL_WAKE;
  for (int i = 0; i < n; ++i) {
    const int fd = ready[i].data.fd;
    if (fd == looper->wake_fd) {
      uint64_t count;
      ssize_t r = read(looper->wake_fd, &count, sizeof(count));
      (void)r;
      continue;
    }
    ALooper::Request request;
    {
      std::lock_guard<std::mutex> lock(looper->mutex);
      auto it = looper->requests.find(fd);
      if (it == looper->requests.end()) continue;  // removed meanwhile
      request = it->second;
      if (request.callback == nullptr) {
        looper->responses.push_back({fd, request.ident, FromEpoll(ready[i].events), request.data});
        continue;
      }
    }
    // Callbacks run without the lock: they may add and remove descriptors.
    const int keep = request.callback(fd, FromEpoll(ready[i].events), request.data);
    result = ALOOPER_POLL_CALLBACK;
    if (keep == 0) {
      std::lock_guard<std::mutex> lock(looper->mutex);
      auto it = looper->requests.find(fd);
      // The callback may have removed its descriptor and added it again. If it ran for serial 3
      // and the map now holds serial 4, its return value of 0 must not remove the new request.
      if (it != looper->requests.end() && it->second.serial == request.serial) {
        looper->requests.erase(it);
        epoll_ctl(looper->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
  }
  std::lock_guard<std::mutex> lock(looper->mutex);
  // A queued identifier takes precedence over the callback or wake result of the same round.
  if (!looper->responses.empty()) {
    const ALooper::Response r = looper->responses.front();
    looper->responses.pop_front();
    return hand_out(r);
  }
  return result;
}

int ALooper_pollAll(int timeoutMillis, int* outFd, int* outEvents, void** outData) {
  // Without a positive timeout there is no deadline to track, so each round uses the same value.
  if (timeoutMillis <= 0) {
    int result;
    do {
      result = ALooper_pollOnce(timeoutMillis, outFd, outEvents, outData);
    } while (result == ALOOPER_POLL_CALLBACK);
    return result;
  }
  const int64_t end = NowMs() + timeoutMillis;
  for (;;) {
    const int result = ALooper_pollOnce(timeoutMillis, outFd, outEvents, outData);
    if (result != ALOOPER_POLL_CALLBACK) return result;
    const int64_t left = end - NowMs();
    if (left <= 0) return ALOOPER_POLL_TIMEOUT;
    // Callbacks use up the time: after one at 30 ms of a 100 ms timeout, the next round waits at
    // most 70 ms.
    timeoutMillis = static_cast<int>(left);
  }
}

}  // extern "C"
