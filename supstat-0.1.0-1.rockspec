package = "supstat"
version = "0.1.0-1"
source = {
  -- `luarocks make` builds the checkout it runs in.
  url = "git+https://example.invalid/supstat.git",
  tag = "v0.1.0",
}
description = {
  summary = "Lua tables of what wpa_supplicant and hostapd say, and their events",
  homepage = "https://example.invalid/supstat",
  license = "MIT",
  detailed = [[
    status(ifname) asks the wpa_supplicant daemon that runs a network
    interface for its STATUS over the daemon's control socket and returns
    its name=value lines as a table of strings, within one second;
    query(ifname) does the same without ever blocking, for event loops;
    monitor(ifname) and ap_monitor(ifname) hand over each event of
    wpa_supplicant and hostapd as it comes, across the daemons' restarts.
    Installs the helpers scripts require (supstat_http, supstat_sse,
    supstat_feeds, supstat_metrics, supstat_cqueues, supstat_cqueues_events,
    supstat_luv, supstat_luv_events) and the handlers for the hosts it is used in: nginx,
    haproxy, Apache mod_lua, lighttpd (a CGI script), cqueues and luv.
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
    -- The rock's own directory in its tree: the handlers and configurations
    -- go there, and are removed with the rock.
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    BUILD_TESTING = "OFF",
    LUA_INCDIR = "$(LUA_INCDIR)",
    SUPSTAT_INSTALL_CMOD = "$(LIBDIR)",
    SUPSTAT_INSTALL_LMOD = "$(LUADIR)",
  },
}
