# Sourced by the shell scripts: "--version" as the first argument prints the
# script's name and the project's version; "-h" or "--help" prints the
# comment at the top of the script. Both exit 0.
km_script_flags() {  # NAME "$@"
  local name="$1"
  local script="${BASH_SOURCE[1]}"
  case "${2:-}" in
    --version)
      sed -n "s|^project(keelmark VERSION \([0-9.]*\).*|$name \1|p" \
        "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
      exit 0 ;;
    -h|--help)
      sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$script"
      exit 0 ;;
  esac
}
