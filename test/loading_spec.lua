local helper = require "spec_helper"

describe("loading the module", function()
  after_each(helper.assert_nothing_left)

  it("returns a table holding the status and query functions only, and makes no global", function()
    local supstat = require "supstat"
    local keys = {}
    for key, value in pairs(supstat) do keys[#keys + 1] = key .. ":" .. type(value) end
    table.sort(keys)
    assert.are.same({"query:function", "status:function"}, keys)
    assert.is_nil(rawget(_G, "supstat"))
    assert.are.equal(supstat, package.loaded.supstat)
  end)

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
