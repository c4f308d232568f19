package = "supstat"
version = "0.1.0-1"
source = {
  -- `luarocks make` builds the checkout it runs in.
  url = "git+https://example.invalid/supstat.git",
  tag = "v0.1.0",
}
description = {
  summary = "wpa_supplicant's STATUS as a Lua table",
  homepage = "https://example.invalid/supstat",
  license = "MIT",
  detailed = [[
    status(ifname) asks the wpa_supplicant daemon that runs a network
    interface for its STATUS over the daemon's control socket and returns
    its name=value lines as a table of strings, within one second.
  ]],
}
supported_platforms = { "linux" }
dependencies = {
  "lua >= 5.1, < 5.5",
}
build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    BUILD_TESTING = "OFF",
    LUA_INCDIR = "$(LUA_INCDIR)",
    SUPSTAT_INSTALL_CMOD = "$(LIBDIR)",
  },
}
