# cmake -DXML_DIR=dir -DWARNINGS=file "-DINPUT_DIRS=dir;..." -P InboxCounterDocsCompounds.cmake
#
# Doxygen warns about an undocumented class only when the class has members of its own, and
# about the undocumented functions of a header only when the header itself is documented. This
# closes both gaps: from Doxygen's XML output it appends to WARNINGS, in Doxygen's format, one
# warning for every class, struct, union, namespace and header without a description (private
# nested ones aside). INPUT_DIRS are the folders that Doxygen strips from the paths it shows.
cmake_minimum_required(VERSION 3.25)
file(READ ${XML_DIR}/index.xml index)
file(READ ${WARNINGS} doxygen_warnings)
string(REGEX MATCHALL "<compound refid=\"[^\"]+\" kind=\"(class|struct|union|namespace|file)\">"
       compounds "${index}")
set(found "")
foreach(compound IN LISTS compounds)
  string(REGEX REPLACE "<compound refid=\"([^\"]+)\" kind=\"([a-z]+)\">" "\\1;\\2" parts
         "${compound}")
  list(GET parts 0 refid)
  list(GET parts 1 kind)
  file(READ ${XML_DIR}/${refid}.xml text)
  string(REGEX MATCH "<compoundname>([^<]*)</compoundname>" _ "${text}")
  set(name ${CMAKE_MATCH_1})
  string(FIND "${doxygen_warnings}" "Compound ${name} is not documented." warned)
  # A Markdown page (the main page) is a file to Doxygen too, documented as a page.
  if(text MATCHES "<compounddef [^>]*prot=\"private\"" OR warned GREATER -1
     OR (kind STREQUAL "file" AND name MATCHES "\\.md$"))
    continue()
  endif()
  # The compound's own description follows its members' (each in a sectiondef).
  string(FIND "${text}" "</sectiondef>" last REVERSE)
  if(last GREATER -1)
    string(SUBSTRING "${text}" ${last} -1 text)
  endif()
  set(blank "[ \t\r\n]*")
  if(NOT text MATCHES "<briefdescription>${blank}</briefdescription>"
     OR NOT text MATCHES "<detaileddescription>${blank}</detaileddescription>")
    continue()
  endif()
  string(REGEX MATCH "<location file=\"([^\"]*)\"( line=\"([0-9]+)\")?" _ "${text}")
  set(where "${CMAKE_MATCH_1}")
  if(where STREQUAL "[generated]")
    continue()  # a namespace only named, such as std
  endif()
  foreach(dir IN LISTS INPUT_DIRS)
    if(NOT IS_ABSOLUTE "${where}" AND EXISTS "${dir}/${where}")
      set(where "${dir}/${where}")
    endif()
  endforeach()
  if(CMAKE_MATCH_3)
    string(APPEND where ":${CMAKE_MATCH_3}")
  endif()
  if(kind STREQUAL "file")
    string(APPEND found "${where}: warning: File ${name} is not documented (no \\file block).\n")
  else()
    string(APPEND found "${where}: warning: Compound ${name} is not documented.\n")
  endif()
endforeach()
file(APPEND ${WARNINGS} "${found}")
