# Removes every file that the last `cmake --install` of this build tree put
# in place (install_manifest.txt, in the working directory), DESTDIR
# included when it is set again.
if(NOT EXISTS install_manifest.txt)
  message(FATAL_ERROR "Nothing to uninstall: no install_manifest.txt (run cmake --install first)")
endif()
file(STRINGS install_manifest.txt installed)
foreach(file ${installed})
  set(path "$ENV{DESTDIR}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
endforeach()
