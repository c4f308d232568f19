-- browser.lua URL DIR SECONDS:NAME...: opens URL in Debian's headless
-- Chromium, driven over its DevTools protocol on a pipe (no port, no
-- other client), and at each SECONDS after the page's start writes
-- DIR/NAME, the text of the page's elements that have an id, one
-- "id<TAB>text" line each (white space run together), or for a NAME
-- ending in .png a screenshot of the page; a NAME click=ID clicks the
-- element ID instead, as a user would (its click()). Each snapshot's last lines
-- are "@width<TAB>W V" (the page's width and the window's: W > V when the
-- page does not fit it), "@overflow<TAB>ID ..." (the elements with an id
-- of which something is wider than the element shows, cut or scrolled)
-- and, for every element with an id and a
-- `datetime` (a <time>), "ID@datetime<TAB>VALUE". A NAME ending in
-- .changes gets instead every change of the page so far, one line
-- "ID<TAB>MS": the nearest element with an id whose subtree changed, at
-- MS, the browser's clock in milliseconds since 1970 (Date.now()). The
-- page is loaded once and never again (DIR/started is made then), in a
-- window of BROWSER_SIZE
-- (WIDTHxHEIGHT, 900x1000 unless set). Needs luaposix and lua-cjson; the
-- extra Chromium flags come from the environment's BROWSER_FLAGS.
local unistd = require "posix.unistd"
local poll = require "posix.poll"
local wait = require "posix.sys.wait"
local signal = require "posix.signal"
local ptime = require "posix.time"
local cjson = require "cjson"

local url, dir = arg[1], arg[2]
local schedule = {}
for i = 3, #arg do
  local seconds, name = arg[i]:match("^([%d.]+):(.+)$")
  schedule[#schedule + 1] = {tonumber(seconds), name}
end
table.sort(schedule, function(a, b) return a[1] < b[1] end)

local function now()
  local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
  return t.tv_sec + t.tv_nsec * 1e-9
end

-- Chromium reads the protocol's messages on its descriptor 3 and writes on
-- 4, each a JSON text ended by a zero byte.
local to_read, to_write = assert(unistd.pipe())
local from_read, from_write = assert(unistd.pipe())
local words = {"--remote-debugging-pipe", "--user-data-dir=" .. dir .. "/profile"}
for word in (os.getenv("BROWSER_FLAGS") or ""):gmatch("%S+") do words[#words + 1] = word end
words[#words + 1] = "about:blank"
local pid = assert(unistd.fork())
if pid == 0 then
  unistd.dup2(to_read, 3)
  unistd.dup2(from_write, 4)
  for fd = 5, 255 do unistd.close(fd) end
  local log = require("posix.fcntl").open(dir .. "/browser.log", require("posix.fcntl").O_WRONLY
    + require("posix.fcntl").O_CREAT, 420)
  if log then unistd.dup2(log, 2) unistd.dup2(log, 1) end
  unistd.execp("chromium", words)
  unistd._exit(127)
end
unistd.close(to_read)
unistd.close(from_write)

local buffer, next_id = "", 0
local function send(message)
  next_id = next_id + 1
  message.id = next_id
  local text = cjson.encode(message) .. "\0"
  while #text > 0 do
    local written = assert(unistd.write(to_write, text))
    text = text:sub(written + 1)
  end
  return next_id
end

-- The answer to the message `id`, reading (and dropping events) for up to
-- 30 s.
local function answer(id)
  local deadline = now() + 30
  while true do
    local ended = buffer:find("\0", 1, true)
    if ended then
      local message = cjson.decode(buffer:sub(1, ended - 1))
      buffer = buffer:sub(ended + 1)
      if message.id == id then
        assert(not message.error, message.error and message.error.message)
        return message.result
      end
    else
      local left = deadline - now()
      assert(left > 0, "browser.lua: Chromium did not answer")
      if (poll.rpoll(from_read, math.ceil(left * 1000)) or 0) > 0 then
        local data = assert(unistd.read(from_read, 65536))
        assert(#data > 0, "browser.lua: Chromium ended")
        buffer = buffer .. data
      end
    end
  end
end

local width, height = (os.getenv("BROWSER_SIZE") or "900x1000"):match("^(%d+)x(%d+)$")
local target = answer(send({method = "Target.createTarget", params = {url = "about:blank"}})).targetId
local session = answer(send({method = "Target.attachToTarget", params = {targetId = target, flatten = true}})).sessionId
answer(send({sessionId = session, method = "Emulation.setDeviceMetricsOverride",
  params = {width = tonumber(width), height = tonumber(height), deviceScaleFactor = 1,
    mobile = tonumber(width) < 600}}))
-- Every change of the page, kept for the .changes steps.
answer(send({sessionId = session, method = "Page.enable"}))
answer(send({sessionId = session, method = "Page.addScriptToEvaluateOnNewDocument", params = {source = [[
  window.__changes = [];
  new MutationObserver((records) => {
    const now = Date.now();
    for (const record of records) {
      let node = record.target.nodeType === 1 ? record.target : record.target.parentElement;
      while (node && !node.id) node = node.parentElement;
      if (node) window.__changes.push(node.id + "	" + now);
    }
  }).observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
]]}}))
answer(send({sessionId = session, method = "Page.navigate", params = {url = url}}))
local start = now()
-- DIR/started tells a caller that times its steps by the page when the
-- page started.
local started = assert(io.open(dir .. "/started", "w"))
started:close()

local BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local function from_base64(text)
  local value, bits, bytes = 0, 0, {}
  for c in text:gmatch("[%w+/]") do
    value = value * 64 + BASE64:find(c, 1, true) - 1
    bits = bits + 6
    if bits >= 8 then
      bits = bits - 8
      local byte = math.floor(value / 2 ^ bits)
      bytes[#bytes + 1] = string.char(byte)
      value = value - byte * 2 ^ bits
    end
  end
  return table.concat(bytes)
end
local EXPRESSION = [[
  Array.from(document.querySelectorAll("[id]"))
    .map((element) => element.id + "\t" + element.innerText.replace(/\s+/g, " ").trim())
    .concat(["@width\t" + document.documentElement.scrollWidth + " " + window.innerWidth])
    .concat(["@overflow\t" + Array.from(document.querySelectorAll("section[id]"))
      .filter((section) => section.scrollWidth > section.clientWidth
        || Array.from(section.querySelectorAll("*")).some((inner) => inner.scrollWidth > inner.clientWidth + 1
          && getComputedStyle(inner).overflowX !== "visible"))
      .map((section) => section.id).join(" ")])
    .concat(Array.from(document.querySelectorAll("[id] time[datetime]"))
      .map((time) => time.closest("[id]").id + "@datetime\t" + time.dateTime))
    .join("\n")
]]
local CHANGES = [[[...new Set(window.__changes)].join("\n")]]
for _, step in ipairs(schedule) do
  local left = step[1] - (now() - start)
  if left > 0 then ptime.nanosleep({tv_sec = math.floor(left), tv_nsec = math.floor(left % 1 * 1e9)}) end
  local clicked = step[2]:match("^click=(.+)$")
  local file = not clicked and assert(io.open(dir .. "/" .. step[2], "wb"))
  if clicked then
    answer(send({sessionId = session, method = "Runtime.evaluate", params = {returnByValue = true,
      expression = "document.getElementById(" .. cjson.encode(clicked) .. ").click()"}}))
  elseif step[2]:match("%.png$") then
    file:write(from_base64(answer(send({sessionId = session, method = "Page.captureScreenshot",
      params = {format = "png"}})).data))
  else
    local result = answer(send({sessionId = session, method = "Runtime.evaluate",
      params = {expression = step[2]:match("%.changes$") and CHANGES or EXPRESSION, returnByValue = true}}))
    file:write(result.result.value, "\n")
  end
  if file then file:close() end
end
pcall(answer, send({method = "Browser.close"}))
signal.kill(pid, signal.SIGTERM)
wait.wait(pid)
