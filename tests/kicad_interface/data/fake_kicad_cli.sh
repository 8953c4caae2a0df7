#!/bin/sh
# Stand-in for kicad-cli, for the paths a real one cannot show on demand. Tests copy it next to a
# file "<copy>.mode" whose single line says what to do; the arguments received are written to
# "<copy>.args", one per NUL-terminated record.
#   print TEXT        print TEXT (printf %b escapes) to standard output, exit 0
#   fail CODE TEXT    print TEXT (printf %b escapes) to standard error, exit CODE
#   hang              start a sleeping child, note its pid in "<copy>.child", and wait for it
printf '%s\0' "$@" > "$0.args"
IFS= read -r line < "$0.mode"
mode=${line%% *}
rest=${line#"$mode"}
rest=${rest# }
case "$mode" in
  print)
    printf '%b' "$rest"
    ;;
  fail)
    code=${rest%% *}
    text=${rest#"$code"}
    text=${text# }
    printf '%b' "$text" >&2
    exit "$code"
    ;;
  hang)
    sleep 600 &
    echo $! > "$0.child"
    printf 'working\n'
    wait
    ;;
  *)
    echo "fake kicad-cli: unknown mode '$mode'" >&2
    exit 99
    ;;
esac
