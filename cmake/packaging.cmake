# The Linux package: `cpack -G DEB` in the build folder makes a .deb with the executable, its
# desktop entry, AppStream metadata, manual page, copyright file and changelog, and the icons
# (32, 48, 64, 128 and 256 px drawn from the window icon, and the same drawing as SVG). Debian
# dependencies come from the executable's libraries (dpkg-shlibdeps) plus the programs it starts.
find_package(ZLIB REQUIRED)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(TALLYMERE_EXECUTABLE velmori-tallymere)
set(TALLYMERE_PACKAGE_MAINTAINER "Velmori Counter Tallymere maintainers <support@velmori.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_VENDOR "RK Lumen")

add_executable(tallymere_render_icons config/icons/render_icons.cpp)
target_link_libraries(tallymere_render_icons PRIVATE tallymere_core ZLIB::ZLIB)
set(ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(ICON_PIXEL_SIZES 32 48 64 128 256)
set(ICON_FILES ${ICON_DIR}/32x32.png ${ICON_DIR}/48x48.png ${ICON_DIR}/64x64.png ${ICON_DIR}/128x128.png
  ${ICON_DIR}/128x128@2x.png)
add_custom_command(OUTPUT ${ICON_FILES}
  COMMAND tallymere_render_icons ${ICON_DIR}
  DEPENDS tallymere_render_icons
  COMMENT "Drawing the package icons")

# The release date in the metadata and the manual page is the date of the newest changelog entry.
file(STRINGS config/linux/changelog.in CHANGELOG_TRAILERS REGEX "^ -- ")
list(GET CHANGELOG_TRAILERS 0 newest)
if(NOT newest MATCHES "  [A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "config/linux/changelog.in: no date in the newest entry: ${newest}")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
if(month EQUAL -1)
  message(FATAL_ERROR "config/linux/changelog.in: no month in the newest entry: ${newest}")
endif()
math(EXPR month "${month} + 1")
if(month LESS 10)
  set(month 0${month})
endif()
set(TALLYMERE_RELEASE_DATE ${year}-${month}-${day})

set(LINUX_DIR ${CMAKE_BINARY_DIR}/linux)
set(DESKTOP_FILE ${LINUX_DIR}/${TALLYMERE_IDENTIFIER}.desktop)
set(METAINFO_FILE ${LINUX_DIR}/${TALLYMERE_IDENTIFIER}.metainfo.xml)
configure_file(config/linux/velmori-tallymere.desktop.in ${DESKTOP_FILE} @ONLY)
configure_file(config/linux/metainfo.xml.in ${METAINFO_FILE} @ONLY)
configure_file(config/linux/velmori-tallymere.1.in ${LINUX_DIR}/${TALLYMERE_EXECUTABLE}.1 @ONLY)
configure_file(config/linux/changelog.in ${LINUX_DIR}/changelog @ONLY)

# Debian wants both compressed at the highest level, without a time stamp or name inside.
set(MANPAGE_GZ ${LINUX_DIR}/${TALLYMERE_EXECUTABLE}.1.gz)
set(CHANGELOG_GZ ${LINUX_DIR}/changelog.gz)
foreach(pair "${LINUX_DIR}/${TALLYMERE_EXECUTABLE}.1;${MANPAGE_GZ}" "${LINUX_DIR}/changelog;${CHANGELOG_GZ}")
  list(GET pair 0 plain)
  list(GET pair 1 packed)
  add_custom_command(OUTPUT ${packed}
    COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" gzip ${GZIP_EXECUTABLE} ${plain} ${packed}
    DEPENDS ${plain}
    VERBATIM)
endforeach()
add_custom_target(tallymere_package_files ALL DEPENDS ${ICON_FILES} ${MANPAGE_GZ} ${CHANGELOG_GZ})

include(GNUInstallDirs)
set(DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${TALLYMERE_EXECUTABLE})
install(TARGETS velmori-tallymere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES config/linux/copyright ${CHANGELOG_GZ} DESTINATION ${DOC_DIR})
foreach(file size IN ZIP_LISTS ICON_FILES ICON_PIXEL_SIZES)
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${TALLYMERE_IDENTIFIER}.png)
endforeach()
install(FILES config/icons/velmori-tallymere.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${TALLYMERE_IDENTIFIER}.svg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TALLYMERE_EXECUTABLE})
set(CPACK_PACKAGE_VERSION ${TALLYMERE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lap counts from Bluetooth LE running-wheel counters")
# The long description in lines of at most 80 columns, as Debian shows it.
set(CPACK_PACKAGE_DESCRIPTION
  "${TALLYMERE_PRODUCT_NAME} collects lap counts from Bluetooth LE counters
fitted to small animals' running wheels. It lists the counters nearby,
stores their laps once per sampling interval in a local database, charts
them per device and hour and exports them as CSV; the chart can be saved
as a PNG image.")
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
