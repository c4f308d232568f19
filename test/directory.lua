-- The one listing of a directory the tests use: its names but . and ..,
-- sorted (an empty list for a directory that cannot be read).
local dirent = require "posix.dirent"

return function(dir)
  local names = {}
  for _, name in ipairs(dirent.dir(dir) or {}) do
    if name ~= "." and name ~= ".." then names[#names + 1] = name end
  end
  table.sort(names)
  return names
end
