local helper = require "spec_helper"

describe("loading the module", function()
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
