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
// Beside its full package, a patch from this version to kTaldruneVersion
// (a game registered at this version is updated by the patch).
constexpr char kTaldrunePatchFrom[] = "2.0.0";

// Every other game of the demo catalogue comes as an archive that the
// installer extracts and leaves to the user, as a real game's archive with its
// own setup: "<Name>/setup" (the demo patcher) registers the game found beside
// it for the game's detection routine, after which it is installed and plays.
// |program| is relative to the folder the archive is extracted into; the
// demo game takes its name from the program's file name. A game of the
// patcher's routine (game 28) also holds the patcher ("AstrevonOL/patcher/
// patcher.exe"), which the installer runs after the extraction: it exits 0
// and leaves the install to the game's own setup, as a patcher that starts
// the game's setup does.
struct HandInstalledGame {
  int gid;
  const char* name;
  const char* registrykey;  // "." and a file association, else a per-user key
  const char* version;
  const char* program;
  bool patcher = false;
};
// clang-format off
constexpr HandInstalledGame kHandInstalledGames[] = {
    {2, "Orlesque", ".orlesque", "1.0", "Orlesque/bin/orlesque"},
    {5, "Brannoch", ".brannoch", "1.0", "Brannoch/bin/brannoch"},
    {6, "Lumavelle", ".lumavelle", "1.0", "Lumavelle/bin/lumavelle"},
    {7, "Pimbrel", ".pimbrel", "1.0", "Pimbrel/bin/pimbrel"},
    {10, "Halvestra", "halvestra", "1.0", "Halvestra/halvestra"},
    {68, "Mordessa", ".mordessa", "1.0", "Mordessa/mordessa"},
    {28, "Quessaril", ".quessaril", "1.0", "Quessaril/bin/quessaril", true},
};
// clang-format on
// The setup program inside each of these archives, below "<Name>/".
constexpr char kSetupProgram[] = "setup";

}  // namespace demo

#endif  // TOOLS_DEMO_GAMES_H_
