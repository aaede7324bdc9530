# Install layout and the Debian package: `cpack -G DEB` in the build folder
# makes solvenar-plays_<version>_<arch>.deb.

install(TARGETS solvenar-plays RUNTIME DESTINATION bin)
# The window module, where the program looks for it (src/window/module.h).
if(SP_WINDOW_BUILT)
  install(TARGETS sp_window_gtk LIBRARY DESTINATION lib/solvenar-plays)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.brenvik.SolvenarPlays.desktop DESTINATION share/applications)
install(FILES ${SP_ICON_DIR}/256/solvenar-plays.png DESTINATION share/icons/hicolor/256x256/apps)
# The 1024 px drawing is the double-density form of the 512 px size.
install(FILES ${SP_ICON_DIR}/1024/solvenar-plays.png DESTINATION share/icons/hicolor/512x512@2/apps)
# The port-permission messages name this rule.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-solvenar-plays.rules DESTINATION lib/udev/rules.d)

set(CPACK_GENERATOR DEB)
# A package never carries placeholder service addresses by accident.
set(CPACK_SP_DEFAULT_ORIGIN ${SP_DEFAULT_ORIGIN})
set(CPACK_SP_PRODUCT_SERVICE ${SP_PRODUCT_SERVICE})
set(CPACK_SP_DEVELOPMENT_PACKAGE ${SP_DEVELOPMENT_PACKAGE})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/CheckReleaseSettings.cmake)
set(CPACK_PACKAGE_NAME solvenar-plays)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brenvik")
set(CPACK_PACKAGE_CONTACT "AI Solvenar Plays <plays@solvenar.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Offline AI Solvenar play library and flasher")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps an offline library of plays for the AI Solvenar, installs them on\nthe device over USB, restores it to its factory state and takes backups.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open opens links and folders; a CJK font draws the interface's Chinese.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
