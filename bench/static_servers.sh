# Shared by the static-file benchmarks (source it after common.sh, with FILES
# set; the script's first argument is the build folder): exports the embedded
# tree to $work/www, then start_static_servers starts nginx over it and
# Tamsel's bench server and checks that both send the same bytes for each of
# FILES. Sourcing starts them pinned.
#
#   start_static_servers pinned    THREADS workers each, on the first THREADS
#                                  cores; wrk belongs on the next ones
#   start_static_servers unpinned  one worker per usable core each (nginx's
#                                  "auto", Tamsel's default), free to run on
#                                  every core, as wrk is: the server shares
#                                  its cores with its client, as it would with
#                                  a front proxy
#
# Either sets ours_port, ours_pid, nginx_port, nginx_pid and `client`, the
# command prefix that places wrk (stopping the pair it started before).

BUILD=${1:-build-release}
BIN=$BUILD/bench/bench_static_server
THREADS=${THREADS:-4}
CONNS=${CONNS:-64}
DURATION=${DURATION:-5s}
SERVER_CPUS=0-$((THREADS - 1))
CLIENT_CPUS=$THREADS-$((2 * THREADS - 1))
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target bench_static_server" >&2; exit 1; }

"$BIN" --export "$work/www"
# Both servers send from the page cache, and how a file came into it decides
# how many pieces each answer is in: a file written in one stream (as the
# exported tree is, and as an installed or freshly read executable is) sits in
# large folios, while an executable the linker has just written sits in 4 KB
# pages, and every page is one more fragment the client copies and frees.
# So the server runs from such a copy of its executable, as nginx's files are.
cat "$BIN" >"$work/bench_static_server"
chmod +x "$work/bench_static_server"
BIN=$work/bench_static_server
chmod -R a+rX "$work"
for f in $FILES; do [[ -f $work/www/$f ]] || { echo "not in the embedded tree: $f" >&2; exit 1; }; done
mkdir -p "$work/nginx"

stop_static_servers() {
    [[ -n ${ours_pid:-} ]] || return 0
    kill "$ours_pid" "$nginx_pid" 2>/dev/null || true
    wait "$ours_pid" "$nginx_pid" 2>/dev/null || true
    ours_pid= nginx_pid=
}

start_static_servers() {
    local place=() nginx_workers=$THREADS ours_loops=$THREADS
    case $1 in
    pinned) place=(taskset -c "$SERVER_CPUS") client=(taskset -c "$CLIENT_CPUS") ;;
    unpinned) nginx_workers=auto ours_loops=0 client=() ;;
    *) echo "start_static_servers: pinned or unpinned, not $1" >&2; exit 1 ;;
    esac
    stop_static_servers
    ours_port=$(free_port)
    nginx_port=$(free_port)
    cat >"$work/nginx.conf" <<NGINX
worker_processes $nginx_workers;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    types { text/javascript js; text/css css; }
    default_type application/octet-stream;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port reuseport;
        root $work/www;
    }
}
NGINX
    "${place[@]}" nginx -p "$work/nginx" -c "$work/nginx.conf" 2>>"$work/nginx/error.log" &
    nginx_pid=$!
    pids+=($nginx_pid)
    "${place[@]}" "$BIN" "127.0.0.1:$ours_port" "$ours_loops" >>"$work/ours.log" &
    ours_pid=$!
    pids+=($ours_pid)
    wait_up "http://127.0.0.1:$ours_port/healthz"
    wait_up "http://127.0.0.1:$nginx_port/${FILES%% *}"

    local f
    for f in $FILES; do
        curl -fsS "http://127.0.0.1:$ours_port/$f" -o "$work/ours.body"
        curl -fsS "http://127.0.0.1:$nginx_port/$f" -o "$work/nginx.body"
        cmp -s "$work/ours.body" "$work/nginx.body" || { echo "bodies differ: $f" >&2; exit 1; }
    done
}

start_static_servers pinned
