# Shared by the scripts that drive Kelmora on a virtual X display of their own (check-attention,
# check-input-method); sourced, not run. The caller keeps the PIDs it starts in "pids" (ended, last
# first, by its own cleanup) and names itself in "me" for messages.

# Sets "display" to a display nobody uses, unless one was given; exits when there is none or the
# one given is taken.
pick_display() {
  if [ -z "$display" ]; then
    for n in $(seq 90 140); do
      if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
    done
  fi
  [ -n "$display" ] || { echo "$me: no free display" >&2; exit 2; }
  if [ -e "/tmp/.X${display#:}-lock" ]; then
    echo "$me: display $display is in use" >&2
    exit 2
  fi
}

# A loopback port free at the moment.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_display <Xvfb log> <openbox log> [Xvfb options...]: Xvfb on $display, waited for (10 s at
# most), then openbox; both join "pids". DISPLAY is exported.
start_display() {
  local xvfb_log="$1" openbox_log="$2"
  shift 2
  export DISPLAY="$display"
  Xvfb "$display" -screen 0 1280x800x24 "$@" -nolisten tcp >"$xvfb_log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >"$openbox_log" 2>&1 &
  pids+=($!)
}

window_named() { # window_named <exact title>: the visible window's id, waiting up to 10 s
  local w=""
  for _ in $(seq 100); do
    w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}
