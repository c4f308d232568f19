# Run by `cmake --install`: puts the web servers' example configurations
# into PREFIX/share/lua-supstat/HOST, each naming the handlers' directory
# under the prefix it is installed to (the examples name the Debian
# package's /usr/share/lua-supstat). file(INSTALL) honours DESTDIR and
# lists the files for the uninstall target. supstat_configurations: their
# paths in the source, from installed.txt.
foreach(source IN LISTS supstat_configurations)
  string(REGEX REPLACE "^examples/" "" configuration "${source}")
  file(READ "${supstat_source_dir}/${source}" text)
  string(REPLACE "/usr/share/lua-supstat/" "${CMAKE_INSTALL_PREFIX}/share/lua-supstat/" text "${text}")
  set(generated "${supstat_binary_dir}/configurations/${configuration}")
  file(WRITE "${generated}" "${text}")
  get_filename_component(host "${configuration}" DIRECTORY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/lua-supstat/${host}" TYPE FILE FILES "${generated}")
endforeach()
