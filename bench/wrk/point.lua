-- One measured point. Configured through the environment:
--   BENCH_METHOD      GET (default) or POST
--   BENCH_BODY        file whose bytes are the request body (POST)
--   BENCH_SOAPACTION  value of the SOAPAction header, sent when set
--   BENCH_STOP_AFTER  each thread stops after this many responses (soak)
--   BENCH_CLOSE       when set, every request asks Connection: close, so that
--                     each one costs a new connection
-- The done hook prints one line that bench/run reads:
--   BENCH requests=N duration_us=N rps=X p50_us=X p99_us=X ... errors=N

local method = os.getenv("BENCH_METHOD") or "GET"
local body_file = os.getenv("BENCH_BODY")
local soap_action = os.getenv("BENCH_SOAPACTION")
local stop_after = tonumber(os.getenv("BENCH_STOP_AFTER") or "")
local close = os.getenv("BENCH_CLOSE")

wrk.method = method
if body_file then
  local f = assert(io.open(body_file, "rb"))
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "text/xml"
end
if soap_action then
  wrk.headers["SOAPAction"] = '"' .. soap_action .. '"'
end
if close then
  wrk.headers["Connection"] = "close"
end

-- A response hook makes wrk hand every reply to Lua, which costs; define it
-- only when the soak needs to count.
if stop_after then
  local seen = 0
  function response(status, headers, body)
    seen = seen + 1
    if seen >= stop_after then wrk.thread:stop() end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  local secs = summary.duration / 1e6
  io.write(string.format(
    "BENCH requests=%d duration_us=%d rps=%.1f p50_us=%.1f p99_us=%.1f mean_us=%.1f max_us=%.1f " ..
    "connect=%d read=%d write=%d status=%d timeout=%d errors=%d\n",
    summary.requests, summary.duration, summary.requests / secs,
    latency:percentile(50), latency:percentile(99), latency.mean, latency.max,
    e.connect, e.read, e.write, e.status, e.timeout,
    e.connect + e.read + e.write + e.status + e.timeout))
end
