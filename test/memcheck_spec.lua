-- valgrind's memcheck over many calls in one Lua state: no invalid read or
-- write, no use of uninitialised bytes, nothing leaked.
local helper = require "spec_helper"
local cases = require "cases"

describe("#memcheck under valgrind", function()
  after_each(helper.assert_nothing_left)

  it("finds no error in 1,000 calls", function()
    helper.start_daemon(helper.daemon_dir .. "/fields", "--answer", helper.reply_file((cases.numbered_fields(40))))
    -- 70,000 bytes, cut to 4096 by the receive.
    helper.start_daemon(helper.daemon_dir .. "/long", "--answer",
      helper.reply_file(string.rep("k=" .. string.rep("v", 97) .. "\n", 700)))
    helper.start_daemon(helper.daemon_dir .. "/refusal", "--answer", helper.hex("UNKNOWN COMMAND\n"))

    local command = string.format(
      "valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect " ..
      "'%s' '%s/test/calls_under_memcheck.lua' '%s' 2>&1; echo \"exit=$?\"",
      helper.lua, os.getenv("SUPSTAT_SOURCE_DIR"), helper.build_dir)
    local run = assert(io.popen(command))
    local output = run:read("*a")
    run:close()
    assert.are.equal("fields=500 empty=250 failed=250\nexit=0\n", output)
  end)
end)
