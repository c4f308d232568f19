-- luacheck's settings for every Lua file of the project (scripts/lint).
-- The module and its helpers run on Lua 5.1 to 5.4 and LuaJIT: the
-- globals of any of them may be used where the code checks which it has.
std = "max"
max_line_length = 120
-- The web hosts give their handlers globals of their own.
-- nginx's handlers set fields of ngx (its status, its headers).
files["lua/supstat_nginx.lua"] = {globals = {"ngx"}}
files["examples/nginx"] = {globals = {"ngx"}}
files["examples/haproxy"] = {read_globals = {"core"}}
-- mod_lua calls the handler a global function of the script names.
files["examples/apache"] = {read_globals = {"apache2"}, globals = {"handle"}}
-- The interpreter that runs it gives it pcall_with_budget.
files["test/calls_under_memory_errors.lua"] = {read_globals = {"pcall_with_budget"}}
-- The specs run under busted.
files["test/*_spec.lua"] = {std = "+busted"}
files["test/spec_helper.lua"] = {std = "+busted"}
