# The installation: every program side by side in one folder with the logon package, the management provider, its
# class definition, the group-exchange primes and the panel's help page, the panel's library beside the programs
# that load it, and the plug-ins in its "plugins" folder, as the build tree's server folder holds them. The
# programs find each other, and the server's default paths, in that one folder: the installation prefix itself,
# /opt/dravik unless the configuration (-DCMAKE_INSTALL_PREFIX=...) or the install (cmake --install build --prefix
# ...) names another. Every destination is relative, so that either choice (and DESTDIR) moves all of it.
if(DEFINED CACHE{DRAVIK_INSTALL_DIR})
  # The older name of the folder, given at a first configuration or on a configured tree, names it unless this
  # same configuration names another with CMAKE_INSTALL_PREFIX, which then wins, and says so.
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"
     OR CMAKE_INSTALL_PREFIX STREQUAL "$CACHE{DRAVIK_CONFIGURED_PREFIX}")
    if(NOT CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND NOT CMAKE_INSTALL_PREFIX STREQUAL DRAVIK_INSTALL_DIR)
      message(STATUS "Installation folder: ${DRAVIK_INSTALL_DIR} (DRAVIK_INSTALL_DIR; it was ${CMAKE_INSTALL_PREFIX})")
    endif()
    set(CMAKE_INSTALL_PREFIX ${DRAVIK_INSTALL_DIR} CACHE PATH "The folder the programs are installed to" FORCE)
  else()
    message(WARNING "DRAVIK_INSTALL_DIR (${DRAVIK_INSTALL_DIR}) is not used: CMAKE_INSTALL_PREFIX names the "
                    "installation folder, ${CMAKE_INSTALL_PREFIX}")
  endif()
  unset(DRAVIK_INSTALL_DIR CACHE)
elseif(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/dravik CACHE PATH "The folder the programs are installed to" FORCE)
endif()
# What this configuration chose: a later one that leaves CMAKE_INSTALL_PREFIX as it is may name another folder.
set(DRAVIK_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}" CACHE INTERNAL "The installation folder last configured")

set(_installed Dravik DravikPort dravikconfig mailrun skiff selfid who Scraper DravikMonitor DravikPanel wbemregister
               PanelKit zelpka10 DravikManagementProvider)
foreach(_target IN LISTS _installed)
  if(TARGET ${_target})
    install(TARGETS ${_target} RUNTIME DESTINATION . LIBRARY DESTINATION .)
  endif()
endforeach()
# The panel and the monitor find the UI library beside themselves once installed.
foreach(_program IN ITEMS DravikMonitor DravikPanel)
  if(TARGET ${_program})
    set_target_properties(${_program} PROPERTIES INSTALL_RPATH "\$ORIGIN")
  endif()
endforeach()
get_target_property(_dravikFolder Dravik BINARY_DIR)
if(TARGET DravikManagementProvider)
  install(FILES ${_dravikFolder}/Session.def DESTINATION .)
endif()
install(FILES ${_dravikFolder}/primes.txt DESTINATION .)
get_property(_plugins GLOBAL PROPERTY DRAVIK_PLUGINS)
foreach(_plugin IN LISTS _plugins)
  install(TARGETS ${_plugin} LIBRARY DESTINATION plugins)
endforeach()
if(TARGET DravikPanel)
  install(FILES ${PROJECT_SOURCE_DIR}/Dravik/DravikPanel/help/Dravik.html DESTINATION .)
endif()

# Everything the installation holds, for the commands that install without building the rest (the run command, the
# installation test).
add_custom_target(DravikInstallation)
foreach(_target IN LISTS _installed _plugins)
  if(TARGET ${_target})
    add_dependencies(DravikInstallation ${_target})
  endif()
endforeach()
if(TARGET InteropTests)
  add_dependencies(InteropTests DravikInstallation)
endif()
