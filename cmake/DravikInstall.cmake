# The installation: every program side by side in one folder with the management provider, its class definition
# and the panel's help page, and the plug-ins in its "plugins" folder, as the build tree's server folder holds them.
# The programs find each other, and the server's default paths, in that one folder.
set(DRAVIK_INSTALL_DIR /opt/dravik CACHE PATH "The folder the programs are installed to")

foreach(_program IN ITEMS Dravik DravikPort dravikconfig mailrun skiff selfid who Scraper DravikMonitor DravikPanel
                          wbemregister)
  if(TARGET ${_program})
    install(TARGETS ${_program} RUNTIME DESTINATION ${DRAVIK_INSTALL_DIR})
  endif()
endforeach()
if(TARGET DravikManagementProvider)
  install(TARGETS DravikManagementProvider LIBRARY DESTINATION ${DRAVIK_INSTALL_DIR})
  get_target_property(_dravikFolder Dravik BINARY_DIR)
  install(FILES ${_dravikFolder}/Session.def DESTINATION ${DRAVIK_INSTALL_DIR})
endif()
get_property(_plugins GLOBAL PROPERTY DRAVIK_PLUGINS)
foreach(_plugin IN LISTS _plugins)
  install(TARGETS ${_plugin} LIBRARY DESTINATION ${DRAVIK_INSTALL_DIR}/plugins)
endforeach()
if(TARGET DravikPanel)
  install(FILES ${PROJECT_SOURCE_DIR}/Dravik/DravikPanel/help/Dravik.html DESTINATION ${DRAVIK_INSTALL_DIR})
endif()
