# Build settings: the service's API base address, its web front-end address and,
# for local builds only, an extra CA certificate that is added to the platform's roots.
set(KESTROVA_API_BASE_URL "https://api.kestrova.app/api/" CACHE STRING "Event-photo service API base address (https, ends with /)")
set(KESTROVA_WEB_BASE_URL "https://kestrova.app/" CACHE STRING "Event-photo service web front-end address (https, ends with /)")
set(KESTROVA_EXTRA_CA_FILE "" CACHE FILEPATH "Extra CA certificate trusted besides the platform's roots (local builds)")

foreach(var KESTROVA_API_BASE_URL KESTROVA_WEB_BASE_URL)
  if(NOT ${var} MATCHES "^https://[^/]+.*/$")
    message(FATAL_ERROR "${var} must be an https address that ends with \"/\" (got \"${${var}}\")")
  endif()
endforeach()
if(KESTROVA_EXTRA_CA_FILE AND NOT IS_ABSOLUTE "${KESTROVA_EXTRA_CA_FILE}")
  get_filename_component(KESTROVA_EXTRA_CA_FILE "${KESTROVA_EXTRA_CA_FILE}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
endif()
