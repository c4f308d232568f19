local helper = require "spec_helper"

describe("loading the module #binding", function()
  after_each(helper.assert_nothing_left)

  it("opens no descriptor and creates no file", function()
    local before = helper.open_descriptors()
    local open = assert(package.loadlib(helper.module_path, "luaopen_supstat"))
    local module = open()
    assert.are.equal("function", type(module.status))
    assert.are.equal(before, helper.open_descriptors())
    assert.are.same({}, helper.tmp_entries())
  end)

  it("gives each opening a table of its own with a working status", function()
    helper.start_daemon(helper.daemon_dir .. "/wlan0", "--answer", helper.hex("wpa_state=COMPLETED\n"))
    local open = assert(package.loadlib(helper.module_path, "luaopen_supstat"))
    local first, second = open(), open()
    assert.are_not.equal(first, second)
    assert.are.same({wpa_state = "COMPLETED"}, first.status("wlan0"))
    assert.are.same({wpa_state = "COMPLETED"}, second.status("wlan0"))
  end)
end)

-- A state's close runs the finalizers; one may ask the module for a
-- monitor, a query or a station list. LuaJIT unloads the module before
-- the objects made then are finalized; Lua 5.x never finalizes them.
describe("closing the state #binding", function()
  after_each(helper.assert_nothing_left)

  -- A finalizer that asks for each object; `early` makes one before the
  -- module is required too (finalized after everything made later).
  local function script(early)
    return table.concat({
      "package.cpath = " .. string.format("%q", helper.build_dir .. "/?.so;") .. " .. package.cpath",
      "local function at_close(f)",
      "  if newproxy then local proxy = newproxy(true) getmetatable(proxy).__gc = f return proxy end",
      "  return setmetatable({}, {__gc = f})",
      "end",
      "local made = {}",
      early and "first = at_close(function() made.early = {require('supstat').monitor('wlan0'),"
        .. " require('supstat').query('wlan0')} end)" or "",
      "local supstat = require 'supstat'",
      "last = at_close(function()",
      "  made[1] = supstat.monitor('wlan0')",
      "  made[2] = supstat.query('wlan0')",
      "  made[3] = supstat.ap_stations('wlan0')",
      "  made[4] = supstat.query('wlan0', 'ap_stations')",
      "end)",
    }, "\n")
  end

  for _, early in ipairs({false, true}) do
    local made = early and "made before the module and after it" or "made after the module"
    it("releases what finalizers " .. made .. " make, leaving no file and no crash", function()
      helper.start_daemon(helper.daemon_dir .. "/wlan0", "--monitor", "--answer", helper.hex("a=1\n"))
      helper.start_daemon("/var/run/hostapd/wlan0", "--stations", "3")
      local code = script(early)
      local path = "/run/supstat-close.lua"
      local file = assert(io.open(path, "w"))
      file:write(code)
      file:close()
      local output, status = helper.run("'" .. helper.lua .. "' " .. path)
      os.remove(path)
      assert.are.equal(0, status, output)
      assert.are.same({}, helper.tmp_entries())
    end)
  end
end)
