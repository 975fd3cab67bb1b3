# Sourced by the benchmarks that read from a web server: nginx serving $work/root on a
# loopback port ($nginxPort, access log $work/access.log: uri, status, body bytes) and
# tests/remote/delay_proxy.py in front of it, 25 ms each way ($proxyPort). Needs $work and
# $python; both are stopped when the script exits.
port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginxPort=$(port)
cat > "$work/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root root;")
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  log_format bench '\$uri \$status \$body_bytes_sent';
  access_log $work/access.log bench;
  keepalive_requests 100000;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi; uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$nginxPort; root $work/root; }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
nginxPid=$!
"$python" tests/remote/delay_proxy.py "$nginxPort" 25 > "$work/proxy.out" &
proxyPid=$!
trap 'kill $nginxPid $proxyPid 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q port "$work/proxy.out" 2>/dev/null && break; sleep 0.1; done
proxyPort=$(awk '{print $2}' "$work/proxy.out")
sleep 0.3
