-- wrk script: POST the JSON body held in the file named by $BODY_FILE on every request.
local path = os.getenv("BODY_FILE")
if path == nil or path == "" then
  error("BODY_FILE is not set")
end
local file = assert(io.open(path, "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"
