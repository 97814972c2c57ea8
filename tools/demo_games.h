// The demo games of the main job: what the demo catalogue (make_catalogue
// --demo), the demo game's patcher and quillon_store agree on. One place for
// each fact.
#ifndef TOOLS_DEMO_GAMES_H_
#define TOOLS_DEMO_GAMES_H_

namespace demo {

// Game 2801: a package holding the patcher and the game's program below
// "AstrevonOL"; the patcher's "-register" makes the game found installed.
constexpr int kAstrevonGid = 2801;
constexpr char kAstrevonName[] = "Astrevon";
constexpr char kAstrevonKey[] = ".astrevon";
constexpr char kAstrevonClass[] = "Astrevon.Game";
constexpr char kAstrevonVersion[] = "1.0.3";
// Inside the package, relative to the folder it is extracted into.
constexpr char kAstrevonPatcher[] = "AstrevonOL/patcher/patcher.exe";
constexpr char kAstrevonProgram[] = "AstrevonOL/astrevon";

// Game 4 (account application id 11): registered as installed at its server
// version before the program starts; its play button asks for a token.
constexpr int kTaldruneGid = 4;
constexpr char kTaldruneName[] = "Taldrune";
constexpr char kTaldruneKey[] = ".taldrune";
constexpr char kTaldruneVersion[] = "2.0.1";

}  // namespace demo

#endif  // TOOLS_DEMO_GAMES_H_
