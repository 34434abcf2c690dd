# Installs the desktop component into STAGE and checks it with the desktop's own validators.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component desktop
                        --prefix "${STAGE}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed:\n${out}")
endif()

set(share "${STAGE}/${DATADIR}")
set(desktop "${share}/applications/${APP_ID}.desktop")
set(metainfo "${share}/metainfo/${APP_ID}.metainfo.xml")
set(expected "${desktop}" "${metainfo}" "${share}/icons/hicolor/scalable/apps/${APP_ID}.svg")
foreach(size 32 48 64 128)
    list(APPEND expected "${share}/icons/hicolor/${size}x${size}/apps/${APP_ID}.png")
endforeach()
foreach(f IN LISTS expected)
    if(NOT EXISTS "${f}")
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()

# Each PNG has the size of its folder.
foreach(size 32 48 64 128)
    file(READ "${share}/icons/hicolor/${size}x${size}/apps/${APP_ID}.png" header LIMIT 24 HEX)
    string(SUBSTRING "${header}" 32 16 dims)
    string(SUBSTRING "${dims}" 0 8 wh)
    string(SUBSTRING "${dims}" 8 8 hh)
    math(EXPR w "0x${wh}")
    math(EXPR h "0x${hh}")
    if(NOT w EQUAL size OR NOT h EQUAL size)
        message(FATAL_ERROR "${size}x${size} icon is ${w}x${h}")
    endif()
endforeach()

# The launcher names the icon and the installed program.
file(READ "${desktop}" entry)
if(NOT entry MATCHES "\nIcon=${APP_ID}\n")
    message(FATAL_ERROR "the launcher does not name the icon ${APP_ID}:\n${entry}")
endif()
if(NOT entry MATCHES "\nTryExec=[^\n]*/${BINDIR}/postwatch\n")
    message(FATAL_ERROR "the launcher does not name the installed program:\n${entry}")
endif()

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
find_program(APPSTREAMCLI appstreamcli REQUIRED)
foreach(check "${DESKTOP_FILE_VALIDATE};${desktop}"
              "${APPSTREAMCLI};validate;--no-net;--explain;${metainfo}")
    execute_process(COMMAND ${check} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    message(STATUS "${check}:\n${out}")
    if(NOT rc EQUAL 0 OR out MATCHES "(error|warning):")
        message(FATAL_ERROR "validation failed (${rc})")
    endif()
endforeach()
