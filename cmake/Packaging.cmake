# Installation and the Debian package (scripts/package.sh runs CPack on a `default` build).
#
# Layout under the prefix (/usr in the package); <arch> is the multiarch triplet
# (x86_64-linux-gnu), the place Debian gives a package's private libraries:
#   lib/<arch>/kestrova/   Kestrova, libApp.so, libKestrovaCore.so: the program with its private
#                          libraries. The host loads App from beside itself, as in the build tree.
#   bin/kestrova           the launcher on the PATH: a relative link to .../kestrova/Kestrova
#   bin/kestrova-prepare   the preparation tool; finds the core library through its RUNPATH
#   bin/kestrova-upload    the uploads without a screen, the same way
#   lib/systemd/user/kestrova-upload@.service   the upload station (a user service)
#   share/applications, share/metainfo, share/icons/hicolor, share/man/man1, share/doc/kestrova
#
# The local service, the tests and the benchmarks are not installed.

set(KESTROVA_PACKAGE_NAME "kestrova")
# Outside the folders ld.so searches, so the package needs no ldconfig run either.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(KESTROVA_PRIVATE_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/${KESTROVA_PACKAGE_NAME}")
else()
  set(KESTROVA_PRIVATE_LIBDIR "lib/${KESTROVA_PACKAGE_NAME}")
endif()
if(NOT KESTROVA_APP_ID)
  set(KESTROVA_APP_ID "app.kestrova.Kestrova")
endif()
set(KESTROVA_PACKAGE_MAINTAINER "Kestrova <support@kestrova.app>"
    CACHE STRING "Maintainer field of the Debian package (name <address>)")
set(KESTROVA_PACKAGING_DIR "${CMAKE_SOURCE_DIR}/packaging")
set(KESTROVA_PACKAGING_BINARY_DIR "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${KESTROVA_PACKAGING_BINARY_DIR}")

# Folders come out 0755 whatever the umask of the person building.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# --- Program and libraries -------------------------------------------------------------------

set(_kestrova_private_libraries App)
if(TARGET KestrovaCore)
  list(APPEND _kestrova_private_libraries KestrovaCore)
endif()
# App finds the core library in its own folder, wherever that folder is.
set_target_properties(${_kestrova_private_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${_kestrova_private_libraries}
        LIBRARY DESTINATION "${KESTROVA_PRIVATE_LIBDIR}" COMPONENT runtime NAMELINK_SKIP)
# The host links only Qt, so it needs no RUNPATH; it loads App from its own folder.
install(TARGETS Kestrova RUNTIME DESTINATION "${KESTROVA_PRIVATE_LIBDIR}" COMPONENT runtime)
foreach(tool kestrova-prepare kestrova-upload)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${KESTROVA_PRIVATE_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT runtime)
  endif()
endforeach()
# The station's user service; systemd looks for user units of packages in /usr/lib/systemd/user.
install(FILES "${KESTROVA_PACKAGING_DIR}/kestrova-upload@.service"
        DESTINATION lib/systemd/user COMPONENT runtime)

# The launcher: Qt takes the program's folder from /proc/self/exe, so through the link the host
# still looks for App in the private folder.
file(CREATE_LINK "../${KESTROVA_PRIVATE_LIBDIR}/Kestrova" "${KESTROVA_PACKAGING_BINARY_DIR}/kestrova" SYMBOLIC)
install(FILES "${KESTROVA_PACKAGING_BINARY_DIR}/kestrova" DESTINATION bin COMPONENT runtime)

# The usual hardening of Debian's binaries (what dpkg-buildflags gives a package build), for
# optimised builds; sanitized and debug builds keep their own flags.
if(NOT KESTROVA_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  foreach(target IN LISTS _kestrova_private_libraries ITEMS Kestrova kestrova-prepare kestrova-upload)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
      target_compile_options(${target} PRIVATE -fstack-protector-strong)
      target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
    endif()
  endforeach()
endif()

# --- Desktop integration ---------------------------------------------------------------------

install(FILES "${KESTROVA_PACKAGING_DIR}/${KESTROVA_APP_ID}.desktop"
        DESTINATION share/applications COMPONENT runtime)
install(FILES "${KESTROVA_PACKAGING_DIR}/${KESTROVA_APP_ID}.metainfo.xml"
        DESTINATION share/metainfo COMPONENT runtime)
install(FILES "${KESTROVA_PACKAGING_DIR}/${KESTROVA_APP_ID}.svg"
        DESTINATION share/icons/hicolor/scalable/apps COMPONENT runtime)

# The PNG sizes are rendered from the SVG by the build, so they never drift from it.
add_executable(kestrova-render-icon "${KESTROVA_PACKAGING_DIR}/render_icon.cpp")
target_link_libraries(kestrova-render-icon PRIVATE Qt6::Gui Qt6::Svg)
target_compile_options(kestrova-render-icon PRIVATE ${KESTROVA_WARNINGS})
set(KESTROVA_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(_kestrova_icon_dir "${KESTROVA_PACKAGING_BINARY_DIR}/icons")
set(_kestrova_icon_files "")
foreach(size IN LISTS KESTROVA_ICON_SIZES)
  list(APPEND _kestrova_icon_files "${_kestrova_icon_dir}/${size}x${size}/apps/${KESTROVA_APP_ID}.png")
endforeach()
add_custom_command(
  OUTPUT ${_kestrova_icon_files}
  # A sanitized build's leak report on exit would fail the build for no fault of the icon.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:kestrova-render-icon> "${KESTROVA_PACKAGING_DIR}/${KESTROVA_APP_ID}.svg"
          "${_kestrova_icon_dir}" "${KESTROVA_APP_ID}" ${KESTROVA_ICON_SIZES}
  DEPENDS kestrova-render-icon "${KESTROVA_PACKAGING_DIR}/${KESTROVA_APP_ID}.svg"
  COMMENT "Rendering the application icon"
  VERBATIM)
add_custom_target(kestrova-icons ALL DEPENDS ${_kestrova_icon_files})
install(DIRECTORY "${_kestrova_icon_dir}/" DESTINATION share/icons/hicolor COMPONENT runtime)

# --- Manual pages, copyright and changelog ---------------------------------------------------

# The newest release in the AppStream metadata names the package's version and date.
file(READ "${KESTROVA_PACKAGING_DIR}/${KESTROVA_APP_ID}.metainfo.xml" _kestrova_metainfo)
if(NOT _kestrova_metainfo MATCHES "<release version=\"([^\"]+)\" date=\"([0-9]+-[0-9]+-[0-9]+)\"")
  message(FATAL_ERROR "packaging: no <release version=... date=...> in the AppStream metadata")
endif()
set(KESTROVA_RELEASE_VERSION "${CMAKE_MATCH_1}")
set(KESTROVA_RELEASE_DATE "${CMAKE_MATCH_2}")
if(NOT KESTROVA_RELEASE_VERSION STREQUAL PROJECT_VERSION)
  message(WARNING "packaging: the project is ${PROJECT_VERSION} but the newest release in "
                  "packaging/${KESTROVA_APP_ID}.metainfo.xml is ${KESTROVA_RELEASE_VERSION}; add a "
                  "<release> entry for ${PROJECT_VERSION}")
endif()
execute_process(COMMAND date -u -R -d "${KESTROVA_RELEASE_DATE}"
                OUTPUT_VARIABLE KESTROVA_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _kestrova_date_result)
if(NOT _kestrova_date_result EQUAL 0)
  message(FATAL_ERROR "packaging: cannot read the release date ${KESTROVA_RELEASE_DATE}")
endif()

file(WRITE "${KESTROVA_PACKAGING_BINARY_DIR}/changelog.in"
  "${KESTROVA_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}; its notes are in\n"
  "    /usr/share/metainfo/${KESTROVA_APP_ID}.metainfo.xml.\n\n"
  " -- ${KESTROVA_PACKAGE_MAINTAINER}  ${KESTROVA_RELEASE_DATE_RFC2822}\n")
set(_kestrova_gz_inputs "${KESTROVA_PACKAGING_BINARY_DIR}/changelog.in")
foreach(page kestrova.1 kestrova-prepare.1 kestrova-upload.1)
  set(VERSION "${PROJECT_VERSION}")
  set(PRIVATE_LIBDIR "/usr/${KESTROVA_PRIVATE_LIBDIR}")
  configure_file("${KESTROVA_PACKAGING_DIR}/${page}" "${KESTROVA_PACKAGING_BINARY_DIR}/${page}" @ONLY)
  list(APPEND _kestrova_gz_inputs "${KESTROVA_PACKAGING_BINARY_DIR}/${page}")
endforeach()
# Compressed without a name or time stamp (gzip -n), so the package is the same on every build.
set(_kestrova_gz_outputs "")
foreach(input IN LISTS _kestrova_gz_inputs)
  get_filename_component(_name "${input}" NAME)
  string(REGEX REPLACE "\\.in$" "" _name "${_name}")
  set(_output "${KESTROVA_PACKAGING_BINARY_DIR}/gz/${_name}.gz")
  add_custom_command(OUTPUT "${_output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${KESTROVA_PACKAGING_BINARY_DIR}/gz"
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" _ "${input}" "${_output}"
    DEPENDS "${input}" VERBATIM)
  list(APPEND _kestrova_gz_outputs "${_output}")
endforeach()
add_custom_target(kestrova-docs ALL DEPENDS ${_kestrova_gz_outputs})
install(FILES "${KESTROVA_PACKAGING_BINARY_DIR}/gz/kestrova.1.gz"
              "${KESTROVA_PACKAGING_BINARY_DIR}/gz/kestrova-prepare.1.gz"
              "${KESTROVA_PACKAGING_BINARY_DIR}/gz/kestrova-upload.1.gz"
        DESTINATION share/man/man1 COMPONENT runtime)
install(FILES "${KESTROVA_PACKAGING_BINARY_DIR}/gz/changelog.gz" "${KESTROVA_PACKAGING_DIR}/copyright"
        DESTINATION "share/doc/${KESTROVA_PACKAGE_NAME}" COMPONENT runtime)

# --- CPack: one Debian package ---------------------------------------------------------------

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${KESTROVA_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "Kestrova")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${KESTROVA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prepare and upload event photos")
# Wrapped by hand: the control file keeps lines as they are given.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Kestrova is an uploader for event photographers: sign in to the\n"
  "event-photo service, pick one of your events and a folder of photos, and\n"
  "Kestrova prepares every photo (upright, scaled to a 2000-pixel long\n"
  "side, JPEG quality 90, 300 dpi) and uploads it to the event, one after\n"
  "another, with progress and cancel.\n"
  "\n"
  "The package also holds kestrova-prepare, which writes the prepared\n"
  "copies of a folder's photos without uploading them, and kestrova-upload,\n"
  "which uploads a folder (and what is copied into it later) from the\n"
  "command line, for unattended stations, with a systemd user service.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://kestrova.app/")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTROVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Shared-library dependencies are computed from the binaries; App and the core library are
# found in the package's own private folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/${KESTROVA_PRIVATE_LIBDIR}")
# What the binaries load at run time and dpkg-shlibdeps therefore cannot see:
# - QtKeychain opens libsecret (libsecret-1-0) and talks to a Secret Service over D-Bus
#   (gnome-keyring), or on KDE to kwalletd5 (libkf5wallet-bin). Without them no sign-in can be
#   remembered, and there is deliberately no fallback to a plain file.
# - Qt's image plug-ins for WebP, TIFF and TGA photos (JPEG goes through libjpeg-turbo, which is
#   linked); Qt's own Turkish texts for its dialogs.
# - Qt's SVG icon engine (libqt6svg6): App's icons are SVG files drawn through QIcon, so the
#   linker keeps no reference to the library that dpkg-shlibdeps could follow.
# - Qt's SQLite driver (libqt6sql6-sqlite), through which the upload ledger opens its database;
#   libqt6sql6 itself only recommends it.
# - The system's trusted roots (ca-certificates): every request is HTTPS, checked against them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6svg6, libqt6sql6-sqlite, libsecret-1-0, gnome-keyring | libkf5wallet-bin, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-image-formats-plugins, qt6-translations-l10n")

include(CPack)
