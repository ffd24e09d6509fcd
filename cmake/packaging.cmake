# The Linux package: `cpack -G DEB` in the build folder makes a .deb with the executable, its
# desktop entry and the icons (32, 128 and 256 px, drawn from the window icon). Debian dependencies
# come from the executable's libraries (dpkg-shlibdeps) plus the programs it starts.
find_package(ZLIB REQUIRED)
set(TALLYMERE_EXECUTABLE velmori-tallymere)
set(TALLYMERE_PACKAGE_MAINTAINER "Velmori Counter Tallymere maintainers <support@velmori.example>"
  CACHE STRING "Maintainer field of the Debian package")

add_executable(tallymere_render_icons config/icons/render_icons.cpp)
target_link_libraries(tallymere_render_icons PRIVATE tallymere_core ZLIB::ZLIB)
set(ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(ICON_FILES ${ICON_DIR}/32x32.png ${ICON_DIR}/128x128.png ${ICON_DIR}/128x128@2x.png)
add_custom_command(OUTPUT ${ICON_FILES}
  COMMAND tallymere_render_icons ${ICON_DIR}
  DEPENDS tallymere_render_icons
  COMMENT "Drawing the package icons")
add_custom_target(tallymere_icons ALL DEPENDS ${ICON_FILES})

set(DESKTOP_FILE ${CMAKE_BINARY_DIR}/linux/${TALLYMERE_IDENTIFIER}.desktop)
configure_file(config/linux/velmori-tallymere.desktop.in ${DESKTOP_FILE} @ONLY)

include(GNUInstallDirs)
install(TARGETS velmori-tallymere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${ICON_DIR}/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${TALLYMERE_IDENTIFIER}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TALLYMERE_EXECUTABLE})
set(CPACK_PACKAGE_VERSION ${TALLYMERE_VERSION})
set(CPACK_PACKAGE_VENDOR "RK Lumen")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lap counts from Bluetooth LE running-wheel counters")
set(CPACK_PACKAGE_DESCRIPTION
  "${TALLYMERE_PRODUCT_NAME} collects lap counts from Bluetooth LE counters fitted to small animals' running wheels, stores them per device and day, charts them and exports them as CSV.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TALLYMERE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open opens folders, links and the downloaded installer; BlueZ reaches the counters.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez")
include(CPack)
