# Sourced by the macOS tool stand-ins: records the call (name and arguments,
# tab-separated, one line each) in $TW_STANDIN_LOG when it is set, and ends
# with status 1 when the tool's name is listed in $TW_STANDIN_FAIL.
standin_name=$(basename "$0")
if [ -n "$TW_STANDIN_LOG" ]; then
  { printf '%s' "$standin_name"; printf '\t%s' "$@"; printf '\n'; } >>"$TW_STANDIN_LOG"
fi
case " $TW_STANDIN_FAIL " in *" $standin_name "*) exit 1 ;; esac
