/*
 * Builds the paths at compile time by joining literals to QVD_BUILD_DIR and QVD_BIN_DIR, so a
 * target that includes this must define both macros as string literals.
 */
#pragma once

// Where the build keeps its development signing identity and tools (cmake/QvdSigning.cmake).

#include <string>

namespace testsupport {

// Being inline, these strings are shared by all sources of one program.
inline const std::string kDevTeamIdentifier = "R5M8Q2V7KJ";
inline const std::string kDevSigningCert = QVD_BUILD_DIR "/signing/team.crt";
inline const std::string kDevSigningKey = QVD_BUILD_DIR "/signing/team.key";
inline const std::string kDevAnchorCert = QVD_BUILD_DIR "/signing/anchor.crt";
inline const std::string kDevAnchorKey = QVD_BUILD_DIR "/signing/anchor.key";
inline const std::string kDevAnchorsDir = QVD_BUILD_DIR "/share/quelna-vd/anchors";
inline const std::string kCodesignTool = QVD_BIN_DIR "/qvd-codesign";
inline const std::string kSigningChild = QVD_BIN_DIR "/qvd-signing-child";

}  // namespace testsupport
