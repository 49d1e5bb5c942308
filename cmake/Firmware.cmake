# The firmware compiled in and what it is called. One input, FIRMWARE_IMAGE,
# and its version, FIRMWARE_VERSION: the window's title, naviro2flash
# --version, the records' image_label, the Windows version resources and the
# packages all take their names from here, so that a release edits nothing by
# hand.
#
# A version or label that was not given is derived from the image: the
# sample's (known by its SHA-256, wherever it lies) is A00.01.40, any other
# image's its file name without the last extension, and the label is the
# version. Another image copied over the sample's file has no name of its
# own: its version must be given. They follow the image when it changes in
# an existing build folder; a value given with -D stays.
set(firmware_sample "${CMAKE_CURRENT_SOURCE_DIR}/resources/firmware.velk")
set(firmware_sample_sha256 "b71c0b7931544d3a562b616c2319f0864be2bf2d9763a570c74150e3c53ebdc1")
set(FIRMWARE_IMAGE "${firmware_sample}"
    CACHE FILEPATH "Firmware image compiled into the program as :/firmware.velk")
get_filename_component(firmware_image_absolute "${FIRMWARE_IMAGE}" ABSOLUTE)
file(SHA256 "${firmware_image_absolute}" firmware_image_sha256)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${firmware_image_absolute}")
if(firmware_image_sha256 STREQUAL firmware_sample_sha256)
    set(firmware_version_derived "A00.01.40")
elseif(firmware_image_absolute STREQUAL firmware_sample)
    set(firmware_version_derived "")
    if(NOT DEFINED FIRMWARE_VERSION OR "${FIRMWARE_VERSION}" STREQUAL "${_FIRMWARE_VERSION_DERIVED}")
        message(FATAL_ERROR "resources/firmware.velk is not the sample any more (its SHA-256 is "
                            "${firmware_image_sha256}): name its version with -DFIRMWARE_VERSION=..., or give "
                            "the image as -DFIRMWARE_IMAGE=FILE")
    endif()
else()
    get_filename_component(firmware_version_derived "${firmware_image_absolute}" NAME_WLE)
endif()

# A cached value equal to what was derived last time was derived, not given:
# it follows the image.
macro(firmware_derive variable derived description)
    if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "${_${variable}_DERIVED}")
        set(${variable} "${derived}" CACHE STRING "${description}" FORCE)
    else()
        # Given with -D and no type: it keeps its value and gets its type.
        set(${variable} "${${variable}}" CACHE STRING "${description}")
    endif()
    set(_${variable}_DERIVED "${derived}" CACHE INTERNAL "")
endmacro()
firmware_derive(FIRMWARE_VERSION "${firmware_version_derived}"
    "The compiled-in firmware's version: the window's title, --version, records, version resources, packages")
# Build folders from before the label followed the version hold the image's
# file name, which was its default then.
get_filename_component(firmware_image_name "${firmware_image_absolute}" NAME)
if(NOT DEFINED _FIRMWARE_LABEL_DERIVED AND "${FIRMWARE_LABEL}" STREQUAL "${firmware_image_name}")
    unset(FIRMWARE_LABEL CACHE)
endif()
firmware_derive(FIRMWARE_LABEL "${FIRMWARE_VERSION}"
    "What the compiled-in image is called in naviro2flash --version and its records (default: FIRMWARE_VERSION)")

foreach(variable FIRMWARE_VERSION FIRMWARE_LABEL)
    if("${${variable}}" STREQUAL "")
        message(FATAL_ERROR "${variable} is empty")
    endif()
    # It goes into C++ and resource-script strings and into file names.
    if("${${variable}}" MATCHES "[\"\\\\\n\r\t]")
        message(FATAL_ERROR "${variable} has a quote, a backslash or a control character: ${${variable}}")
    endif()
endforeach()
message(STATUS "Firmware: ${firmware_image_absolute}, version ${FIRMWARE_VERSION}, label ${FIRMWARE_LABEL}")

# The commit a release is built from (scripts/release sets it): named in
# --version and in every record's tool_version, as PROJECT_VERSION+git.<12 hex>.
# A build outside a release names none, rather than a commit it may no
# longer be.
set(UPDATER_SOURCE_COMMIT "$ENV{NAVIRO2_SOURCE_COMMIT}" CACHE STRING
    "The git commit the sources are, for --version and the records (scripts/release sets it)")
if(UPDATER_SOURCE_COMMIT AND NOT UPDATER_SOURCE_COMMIT MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "UPDATER_SOURCE_COMMIT '${UPDATER_SOURCE_COMMIT}' is not a commit's hexadecimal name")
endif()
set(UPDATER_BUILD "${PROJECT_VERSION}")
if(UPDATER_SOURCE_COMMIT)
    string(SUBSTRING "${UPDATER_SOURCE_COMMIT}" 0 12 short_commit)
    set(UPDATER_BUILD "${PROJECT_VERSION}+git.${short_commit}")
endif()

# updater_build_info(<target>): the program's and the firmware's names as
# compile definitions.
function(updater_build_info target)
    target_compile_definitions(${target} PRIVATE
        UPDATER_VERSION="${PROJECT_VERSION}"
        UPDATER_BUILD="${UPDATER_BUILD}"
        FIRMWARE_VERSION="${FIRMWARE_VERSION}"
        FIRMWARE_LABEL="${FIRMWARE_LABEL}")
endfunction()
