# Development code signing. Once per build directory, a throw-away anchor CA and a
# code-signing certificate of the developer team are made in <build>/signing (private keys
# 0600, never committed); the anchor goes to <build>/share/quelna-vd/anchors, where the
# programs in <build>/bin look by default. The programs that check each other are signed
# after every link:
#   quelna-vd  as me.vorlend.app.quelna.vd (the helper)
#   qvdctl     as me.vorlend.app.quelna    (it plays the host)
# qvd_sign(target identifier) signs any other program the same way. Tests find the
# files through tests/support/DevSigning.h.

set(QVD_TEAM_IDENTIFIER "R5M8Q2V7KJ")
set(QVD_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
set(QVD_SIGNING_ANCHOR_CERT ${QVD_SIGNING_DIR}/anchor.crt)
set(QVD_SIGNING_ANCHOR_KEY ${QVD_SIGNING_DIR}/anchor.key)
set(QVD_SIGNING_CERT ${QVD_SIGNING_DIR}/team.crt)
set(QVD_SIGNING_KEY ${QVD_SIGNING_DIR}/team.key)
set(QVD_ANCHORS_DIR ${CMAKE_BINARY_DIR}/share/quelna-vd/anchors)
set(QVD_SIGNING_ENABLED OFF)

find_program(QVD_OPENSSL_EXECUTABLE openssl)

function(_qvd_openssl)
  execute_process(COMMAND ${QVD_OPENSSL_EXECUTABLE} ${ARGN}
                  WORKING_DIRECTORY ${QVD_SIGNING_DIR}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    file(REMOVE ${QVD_SIGNING_CERT} ${QVD_SIGNING_KEY})
    message(FATAL_ERROR "Making the development signing identity failed: openssl ${ARGN}\n${out}")
  endif()
endfunction()

function(_qvd_make_dev_identity)
  if(EXISTS ${QVD_SIGNING_CERT} AND EXISTS ${QVD_SIGNING_KEY} AND EXISTS ${QVD_SIGNING_ANCHOR_CERT})
    return()
  endif()
  file(MAKE_DIRECTORY ${QVD_SIGNING_DIR})
  file(CHMOD ${QVD_SIGNING_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(config ${QVD_SIGNING_DIR}/openssl.cnf)
  file(WRITE ${config} "[req]
distinguished_name = dn
prompt = no
[dn]
O = Quelna Development
CN = Quelna Development Anchor
[anchor]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[team]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
")
  set(ec -algorithm EC -pkeyopt ec_paramgen_curve:P-256)
  _qvd_openssl(genpkey ${ec} -out ${QVD_SIGNING_ANCHOR_KEY})
  _qvd_openssl(genpkey ${ec} -out ${QVD_SIGNING_KEY})
  file(CHMOD ${QVD_SIGNING_ANCHOR_KEY} ${QVD_SIGNING_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
  _qvd_openssl(req -new -x509 -config ${config} -extensions anchor -key ${QVD_SIGNING_ANCHOR_KEY}
               -sha256 -days 3650 -out ${QVD_SIGNING_ANCHOR_CERT})
  _qvd_openssl(req -new -config ${config} -key ${QVD_SIGNING_KEY}
               -subj "/O=Quelna Development/OU=${QVD_TEAM_IDENTIFIER}/CN=Quelna Development Code Signing"
               -out ${QVD_SIGNING_DIR}/team.csr)
  string(RANDOM LENGTH 15 ALPHABET 0123456789abcdef serial)
  _qvd_openssl(x509 -req -in ${QVD_SIGNING_DIR}/team.csr -CA ${QVD_SIGNING_ANCHOR_CERT}
               -CAkey ${QVD_SIGNING_ANCHOR_KEY} -set_serial 0x1${serial} -sha256 -days 3650
               -extfile ${config} -extensions team -out ${QVD_SIGNING_CERT})
  file(REMOVE ${QVD_SIGNING_DIR}/team.csr)
endfunction()

if(NOT QVD_OPENSSL_EXECUTABLE)
  message(WARNING "openssl not found: the built programs stay unsigned and trust no peer")
elseif(NOT TARGET qvd-codesign)
  message(WARNING "qvd-codesign is not built: the built programs stay unsigned")
else()
  _qvd_make_dev_identity()
  # Programs trust no anchor that group or others could write, whatever the umask.
  file(MAKE_DIRECTORY ${QVD_ANCHORS_DIR})
  file(CHMOD ${QVD_ANCHORS_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  configure_file(${QVD_SIGNING_ANCHOR_CERT} ${QVD_ANCHORS_DIR}/quelna-development-anchor.pem
                 COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(QVD_SIGNING_ENABLED ON)
endif()

# Every signed program, so tests that run them can depend on all of them at once.
add_custom_target(qvd_signed_programs)

function(_qvd_sign_after_link target identifier)
  add_dependencies(${target} qvd-codesign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:qvd-codesign> sign --identifier ${identifier}
            --cert ${QVD_SIGNING_CERT} --key ${QVD_SIGNING_KEY} $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} as ${identifier}"
    VERBATIM)
endfunction()

# qvd_sign(target identifier): sign the target's program with the development team
# certificate after each link, into <program>.sig beside it.
function(qvd_sign target identifier)
  if(NOT QVD_SIGNING_ENABLED OR NOT TARGET ${target})
    return()
  endif()
  _qvd_sign_after_link(${target} ${identifier})
  add_dependencies(qvd_signed_programs ${target})
endfunction()

if(TARGET quelna-vd)
  qvd_sign(quelna-vd "me.vorlend.app.quelna.vd")
endif()
if(TARGET qvdctl)
  qvd_sign(qvdctl "me.vorlend.app.quelna")
endif()

# Small programs the signing tests copy, sign and run as peers: one that only lives a
# while, a client that asks a service for its status (signed as the host) and a server
# that answers it (signed as the helper).
if(QVD_BUILD_TESTS)
  add_executable(qvd-signing-child ${CMAKE_SOURCE_DIR}/tests/platform/SigningChildMain.cpp)
  add_executable(qvd-signing-client ${CMAKE_SOURCE_DIR}/tests/ipc/SigningClientMain.cpp)
  target_link_libraries(qvd-signing-client PRIVATE qvd_ipc)
  qvd_sign(qvd-signing-client "me.vorlend.app.quelna")
  add_executable(qvd-signing-server ${CMAKE_SOURCE_DIR}/tests/ipc/SigningServerMain.cpp)
  target_link_libraries(qvd-signing-server PRIVATE qvd_ipc)
  qvd_sign(qvd-signing-server "me.vorlend.app.quelna.vd")
  # An unsigned library to load into a signed program; not instrumented, so it loads into
  # the sanitizer builds' programs too.
  add_library(qvd-preload-probe SHARED ${CMAKE_SOURCE_DIR}/tests/platform/PreloadProbe.cpp)
  target_compile_options(qvd-preload-probe PRIVATE -fno-sanitize=all)
  set_target_properties(qvd-preload-probe PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
endif()

# The test targets are defined after this file; wire them to what they run once they exist.
function(_qvd_signing_test_dependencies)
  if(TARGET OpenSSLCodeSigningTest)
    add_dependencies(OpenSSLCodeSigningTest qvd-signing-child qvd-preload-probe)
    if(TARGET qvdctl)
      add_dependencies(OpenSSLCodeSigningTest qvdctl)
    endif()
  endif()
  if(TARGET SignedPeerTest)
    add_dependencies(SignedPeerTest qvd-signing-child qvd-signing-client qvd-signing-server)
    if(TARGET qvdctl)
      add_dependencies(SignedPeerTest qvdctl)
    endif()
  endif()
  # This one checks the build's own programs and runs the signing tool.
  if(TARGET QvdCodesignTest)
    add_dependencies(QvdCodesignTest qvd-signing-child qvd_signed_programs qvd-codesign)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qvd_signing_test_dependencies)
