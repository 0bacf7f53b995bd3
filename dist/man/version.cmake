cmake_minimum_required(VERSION 3.20)
# Copies a man page (IN to OUT) with the project version on its .TH line:
#   cmake -DIN=page.1 -DOUT=build/page.1 -DVERSION=2.12.3 -P version.cmake
# The pages carry the placeholder @VERSION@ where the version goes, so the
# version is written only in the top CMakeLists.txt.
file(READ ${IN} page)
if(NOT page MATCHES "\n\\.TH [^\n]*@VERSION@")
  message(FATAL_ERROR "${IN}: no @VERSION@ on the .TH line")
endif()
string(REPLACE "@VERSION@" "${VERSION}" page "${page}")
file(WRITE ${OUT} "${page}")
