# The files a user gets with the Linux packages, made when configuring:
# the manual page naming this prefix's documentation folder, the user's
# README (the command line, the statuses and the players' guide taken from
# README.md, so that both say the same), the changelog from CHANGELOG.md in
# Debian's form, and the copyright in Debian's machine-readable form with
# the licence's text. All compressed as Debian keeps them (gzip -9n: the same
# bytes on every build).

set(VORLAN_USER_DOC_SOURCES README.md CHANGELOG.md LICENSE doc/README.md.in doc/vorlan.1 src/main.cpp)
list(TRANSFORM VORLAN_USER_DOC_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORLAN_USER_DOC_SOURCES})

function(vorlan_gzip source target)
  find_program(VORLAN_GZIP gzip REQUIRED)
  execute_process(COMMAND ${VORLAN_GZIP} -9n INPUT_FILE ${source} OUTPUT_FILE ${target} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The text of section "## <title>" of README.md, its heading included.
function(vorlan_readme_section readme title variable)
  string(FIND "${readme}" "\n## ${title}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no section \"${title}\"")
  endif()
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${readme}" ${start} -1 section)
  string(FIND "${section}" "\n## " end)
  string(SUBSTRING "${section}" 0 ${end} section)
  set(${variable} "${section}" PARENT_SCOPE)
endfunction()

# "Fri, 25 Dec 2026 00:00:00 +0000" for 2026-12-25 (Zeller's congruence).
function(vorlan_debian_date iso variable)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" matched "${iso}")
  if(NOT matched)
    message(FATAL_ERROR "CHANGELOG.md: \"${iso}\" is not a date as 2026-12-25")
  endif()
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "${CMAKE_MATCH_2}")
  math(EXPR day "${CMAKE_MATCH_3}")
  set(zeller_year ${year})
  set(zeller_month ${month})
  if(month LESS 3)
    math(EXPR zeller_month "${month} + 12")
    math(EXPR zeller_year "${year} - 1")
  endif()
  math(EXPR weekday "(${day} + (13 * (${zeller_month} + 1)) / 5 + ${zeller_year} + ${zeller_year} / 4 - ${zeller_year} / 100 + ${zeller_year} / 400) % 7")
  set(weekdays Sat Sun Mon Tue Wed Thu Fri)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month_index "${month} - 1")
  list(GET months ${month_index} month_name)
  set(${variable} "${weekday_name}, ${CMAKE_MATCH_3} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# CHANGELOG.md's "## <version> (<date>)" entries and their "- " items
# (continued on lines indented by two spaces) in Debian's changelog form.
function(vorlan_debian_changelog target)
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md lines)
  set(text "")
  set(version "")
  set(newest "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) \\(([^)]+)\\)$")
      if(version)
        string(APPEND text "\n -- ${VORLAN_CONTACT}  ${date}\n\n")
      endif()
      set(version ${CMAKE_MATCH_1})
      string(SUBSTRING "${CMAKE_MATCH_2}" 0 4 oldest_year)
      vorlan_debian_date(${CMAKE_MATCH_2} date)
      if(NOT newest)
        set(newest ${version})
        set(newest_year ${oldest_year})
      endif()
      string(APPEND text "vorlan (${version}) unstable; urgency=medium\n\n")
    elseif(version AND line MATCHES "^- (.*)$")
      string(APPEND text "  * ${CMAKE_MATCH_1}\n")
    elseif(version AND line MATCHES "^  (.*)$")
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(NOT newest STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "CHANGELOG.md's newest entry is \"${newest}\", the project's version ${PROJECT_VERSION}")
  endif()
  string(APPEND text "\n -- ${VORLAN_CONTACT}  ${date}\n")
  file(WRITE ${target} "${text}")
  # The years of the releases, for the copyright.
  if(oldest_year STREQUAL newest_year)
    set(VORLAN_RELEASE_YEARS ${newest_year} PARENT_SCOPE)
  else()
    set(VORLAN_RELEASE_YEARS ${oldest_year}-${newest_year} PARENT_SCOPE)
  endif()
endfunction()

# In `folder`, the files for an install whose documentation folder is
# `doc_dir` (a path in the system, or one relative to where the relocatable
# .tar.gz is unpacked).
function(vorlan_user_docs folder doc_dir)
  # The version is the banner's.
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/main.cpp banner REGEX "vorlan version ")
  if(NOT banner MATCHES "vorlan version ${PROJECT_VERSION} ")
    message(FATAL_ERROR "the banner in src/main.cpp does not give version ${PROJECT_VERSION}")
  endif()

  set(VORLAN_DOC_DIR ${doc_dir})
  configure_file(${PROJECT_SOURCE_DIR}/doc/vorlan.1 ${folder}/vorlan.1 @ONLY)
  vorlan_gzip(${folder}/vorlan.1 ${folder}/vorlan.1.gz)

  file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
  foreach(title IN ITEMS "Command line" "Exit statuses" "Playing the archive")
    string(TOUPPER "${title}" name)
    string(REPLACE " " "_" name "README_${name}")
    vorlan_readme_section("${readme}" "${title}" ${name})
    # Where the sample is in this install.
    string(REPLACE "/usr/share/doc/vorlan" "${VORLAN_DOC_DIR}" ${name} "${${name}}")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/doc/README.md.in ${folder}/README.md @ONLY)
  vorlan_gzip(${folder}/README.md ${folder}/README.md.gz)

  vorlan_debian_changelog(${folder}/changelog)
  vorlan_gzip(${folder}/changelog ${folder}/changelog.gz)

  # The licence's text as a stand-alone paragraph: each line indented, an
  # empty line as " .".
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence)
  list(POP_FRONT licence)  # its title, "MIT License"
  set(licence_text "")
  foreach(line IN LISTS licence)
    if(line STREQUAL "")
      set(line ".")
    endif()
    string(APPEND licence_text " ${line}\n")
  endforeach()
  string(REGEX REPLACE "^ \\.\n" "" licence_text "${licence_text}")
  file(WRITE ${folder}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: vorlan\n"
       "Upstream-Contact: ${VORLAN_CONTACT}\n"
       "\n"
       "Files: *\n"
       "Copyright: ${VORLAN_RELEASE_YEARS} the vorlan authors\n"
       "License: Expat\n"
       "${licence_text}")
endfunction()

# vorlan-<version>.tar.gz: the files git tracks, as committed, in a folder
# vorlan-<version>/ (target source_release). Only in a git checkout.
function(vorlan_source_release)
  find_package(Git QUIET)
  if(NOT GIT_FOUND OR NOT EXISTS ${PROJECT_SOURCE_DIR}/.git)
    return()
  endif()
  set(name vorlan-${PROJECT_VERSION})
  add_custom_target(source_release
    COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} archive --format=tar.gz --prefix=${name}/
            -o ${PROJECT_BINARY_DIR}/${name}.tar.gz HEAD
    COMMENT "Writing ${PROJECT_BINARY_DIR}/${name}.tar.gz from the committed files"
    VERBATIM)
endfunction()
