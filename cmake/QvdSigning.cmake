# Development code signing. Once per build directory, a throw-away anchor CA and a
# code-signing certificate of the developer team are made in <build>/signing (private keys
# 0600, never committed); the anchor goes to <build>/share/quelna-vd/anchors, where the
# programs in <build>/bin look by default. The programs that check each other are signed
# after every link, by qvd_sign(target identifier) in the folder that defines them:
#   quelna-vd  as me.vorlend.app.quelna.vd (the helper)
#   qvdctl     as me.vorlend.app.quelna    (it plays the host, for development and tests)
# Only the build tree has a host-signed qvdctl: the install rules sign the installed one as
# an installed tool (cmake/QvdInstall.cmake), since it does what any caller says.
# Tests find the files through tests/support/DevSigning.h.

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

