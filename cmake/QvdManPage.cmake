cmake_minimum_required(VERSION 3.25)
# cmake -DSCDOC= -DGZIP= -DIN= -DOUT= -DVERSION= -P QvdManPage.cmake
# A manual page from its scdoc source, with @VERSION@ filled in, plain and gzip-compressed.
file(READ "${IN}" text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE "${OUT}.scd" "${text}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${OUT}.scd" OUTPUT_FILE "${OUT}" RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
execute_process(COMMAND "${GZIP}" -9 -n -c "${OUT}" OUTPUT_FILE "${OUT}.gz" RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
