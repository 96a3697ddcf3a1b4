# Shared by the static-file benchmarks (source it after common.sh, with FILES
# set; the script's first argument is the build folder): exports the embedded
# tree to $work/www, starts nginx over it and Tamsel's bench server, both with
# THREADS workers pinned to the first THREADS cores (wrk gets the next ones,
# CLIENT_CPUS), and checks that both send the same bytes for each of FILES.
# Sets ours_port, ours_pid, nginx_port and nginx_pid.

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

ours_port=$(free_port)
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<EOF
worker_processes $THREADS;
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
EOF
taskset -c "$SERVER_CPUS" nginx -p "$work/nginx" -c "$work/nginx.conf" 2>>"$work/nginx/error.log" &
nginx_pid=$!
pids+=($nginx_pid)
taskset -c "$SERVER_CPUS" "$BIN" "127.0.0.1:$ours_port" "$THREADS" >"$work/ours.log" &
ours_pid=$!
pids+=($ours_pid)
wait_up "http://127.0.0.1:$ours_port/healthz"
wait_up "http://127.0.0.1:$nginx_port/${FILES%% *}"

for f in $FILES; do
    curl -fsS "http://127.0.0.1:$ours_port/$f" -o "$work/ours.body"
    curl -fsS "http://127.0.0.1:$nginx_port/$f" -o "$work/nginx.body"
    cmp -s "$work/ours.body" "$work/nginx.body" || { echo "bodies differ: $f" >&2; exit 1; }
done
