# The Firebird series (3.0, 4.0) the build is for: Debian 12 ships 3.0 and Debian 13 4.0, and the
# series names Debian's folders of it (/etc/firebird/<series>/). Taken from the file name of the
# installed client library that the program is linked against at run time, as the tests take it;
# -DTARSEL_FIREBIRD_SERIES=4.0 names it instead.
set(TARSEL_FIREBIRD_SERIES "" CACHE STRING "Firebird series of the build (3.0, 4.0); empty: the installed client library's")
if(NOT TARSEL_FIREBIRD_SERIES)
    find_file(TARSEL_FBCLIENT libfbclient.so.2 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib
              NO_CACHE)
    if(TARSEL_FBCLIENT)
        file(REAL_PATH "${TARSEL_FBCLIENT}" TARSEL_FBCLIENT_FILE)
        string(REGEX MATCH "libfbclient\\.so\\.([0-9]+\\.[0-9]+)" TARSEL_FBCLIENT_MATCH
               "${TARSEL_FBCLIENT_FILE}")
        set(TARSEL_FIREBIRD_SERIES "${CMAKE_MATCH_1}")
    endif()
    if(NOT TARSEL_FIREBIRD_SERIES)
        message(FATAL_ERROR "No versioned libfbclient.so.2 found (libfbclient2 installs it); "
                            "name the series with -DTARSEL_FIREBIRD_SERIES=3.0 or 4.0")
    endif()
endif()
message(STATUS "Firebird series: ${TARSEL_FIREBIRD_SERIES}")
