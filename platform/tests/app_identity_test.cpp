// Application identities: a table of command lines as /proc shows them, and
// real processes read back from /proc.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/src/app_identity.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace {

using tw::platform::app_identity;
using tw::platform::ProcessFacts;

// The form in which an identity carries a digest: "sha256:" and the hash in hex. The rows below
// use it for text that must not appear in the identity itself.
std::string app_identity_sha(std::string_view text) {
  namespace crypto = tw_protocol::push::crypto;
  return "sha256:" + crypto::hex(crypto::bytes(crypto::sha256(text)));
}

TEST(AppIdentity, InterpretersAreNamedByWhatTheyRun) {
  // `facts` is filled in order: executable, arguments, working folder, desktop file, process id,
  // start time. Rows leave out the trailing ones that their case does not depend on.
  struct Case {
    const char* name;
    ProcessFacts facts;
    std::string identity;
  };
  // Long enough to push an identity over the length limit: "/usr/bin/python3.11 " and the script
  // path below come to 20 + 246 = 266 characters, which the digest brings down to 20 + 71 = 91.
  const std::string long_dir(240, 'd');
  // Many rows check that an option's value is not mistaken for the script: in "-W ignore -X dev
  // -Bs a.py" the words "ignore" and "dev" belong to their options, while "-Bs" takes none, so
  // "a.py" is what runs. In a cluster such as "-Im" the last letter takes the next argument. A "
  // (deleted)" suffix, which /proc adds once the executable's file has been removed, stays for a
  // native program but is dropped for an interpreter, so an upgrade does not change a script's
  // identity.
  const std::vector<Case> cases = {
      // Programs of their own keep their executable: remembered consents stay valid.
      {"native", {"/usr/bin/gedit", {"gedit", "/home/u/a.py"}, "/home/u"}, "/usr/bin/gedit"},
      {"native, deleted", {"/opt/app/app (deleted)", {"app"}}, "/opt/app/app (deleted)"},
      {"native, long", {"/" + long_dir + "/x", {"x"}}, "/" + long_dir + "/x"},
      // Scripts, relative ones against the working folder.
      {"python script", {"/usr/bin/python3.11", {"python3", "/usr/bin/meld"}}, "/usr/bin/python3.11 /usr/bin/meld"},
      {"python relative", {"/usr/bin/python3.11", {"python3", "-u", "tools/../app.py", "--x"}, "/home/u"},
       "/usr/bin/python3.11 /home/u/app.py"},
      {"python options with values", {"/usr/bin/python3.11", {"python3", "-W", "ignore", "-X", "dev", "-Bs", "a.py"}, "/w"},
       "/usr/bin/python3.11 /w/a.py"},
      {"python module", {"/usr/bin/python3.11", {"python3", "-m", "http.server", "8000"}, "/w"},
       "/usr/bin/python3.11 -m http.server"},
      {"python module in a cluster", {"/usr/bin/python3.11", {"python3", "-Im", "idlelib"}},
       "/usr/bin/python3.11 -m idlelib"},
      {"python code", {"/usr/bin/python3.11", {"python3", "-c", "import x; x.main()"}},
       "/usr/bin/python3.11 -c " + app_identity_sha("import x; x.main()")},
      {"python after --", {"/usr/bin/python3.11", {"python3", "--", "-odd.py"}, "/w"}, "/usr/bin/python3.11 /w/-odd.py"},
      {"upgraded interpreter", {"/usr/bin/python3.11 (deleted)", {"python3", "/opt/a.py"}},
       "/usr/bin/python3.11 /opt/a.py"},
      {"pypy", {"/usr/bin/pypy3", {"pypy3", "/opt/a.py"}}, "/usr/bin/pypy3 /opt/a.py"},
      {"gjs", {"/usr/bin/gjs-console", {"gjs", "-I", "/usr/lib", "-m", "/usr/share/org.gnome.Weather"}},
       "/usr/bin/gjs-console /usr/share/org.gnome.Weather"},
      {"java jar", {"/usr/lib/jvm/java-17/bin/java", {"java", "-Xmx1g", "-cp", "lib/*", "-jar", "app.jar"}, "/opt/a"},
       "/usr/lib/jvm/java-17/bin/java -jar /opt/a/app.jar"},
      {"java class", {"/usr/lib/jvm/java-17/bin/java", {"java", "-classpath", "x.jar", "org.example.Main", "arg"}, "/w"},
       "/usr/lib/jvm/java-17/bin/java org.example.Main"},
      {"java module", {"/usr/bin/java", {"java", "--module=org.ex/org.ex.Main"}}, "/usr/bin/java --module org.ex/org.ex.Main"},
      {"electron", {"/usr/lib/electron25/electron", {"electron", "--no-sandbox", "/usr/lib/app/app.asar"}},
       "/usr/lib/electron25/electron /usr/lib/app/app.asar"},
      {"node eval", {"/usr/bin/node", {"node", "--require", "x", "--eval=run()"}},
       "/usr/bin/node --eval " + app_identity_sha("run()")},
      {"deno run", {"/usr/bin/deno", {"deno", "run", "--allow-net", "/srv/main.ts"}}, "/usr/bin/deno /srv/main.ts"},
      {"perl cluster", {"/usr/bin/perl", {"perl", "-Mstrict", "-le", "print 1"}},
       "/usr/bin/perl -e " + app_identity_sha("print 1")},
      {"perl script", {"/usr/bin/perl", {"perl", "-w", "/usr/bin/exiftool"}}, "/usr/bin/perl /usr/bin/exiftool"},
      {"ruby", {"/usr/bin/ruby3.1", {"ruby", "-W0", "-r", "json", "/opt/r.rb"}}, "/usr/bin/ruby3.1 /opt/r.rb"},
      {"bash script", {"/usr/bin/bash", {"bash", "-eu", "-o", "pipefail", "/opt/run.sh"}},
       "/usr/bin/bash /opt/run.sh"},
      {"sh -c", {"/usr/bin/dash", {"sh", "-ec", "exec zenity --info", "name"}},
       "/usr/bin/dash -c " + app_identity_sha("exec zenity --info")},
      {"wish", {"/usr/bin/wish8.6", {"wish", "-name", "x", "/opt/t.tcl"}}, "/usr/bin/wish8.6 /opt/t.tcl"},
      {"loader", {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", {"ld.so", "--library-path", "/l", "/opt/bin/app"}},
       "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 /opt/bin/app"},
      {"wine", {"/usr/lib/wine/wine64-preloader", {"C:\\Program Files\\Notes\\notes.exe"}},
       "/usr/lib/wine/wine64-preloader C:\\Program Files\\Notes\\notes.exe"},
      // Nothing on the command line: the desktop file it was launched from, else this process alone.
      {"desktop file", {"/usr/bin/python3.11", {"python3"}, "/", std::string("/usr/share/applications/x.desktop"), 7, 9},
       "/usr/bin/python3.11 desktop /usr/share/applications/x.desktop"},
      {"interactive", {"/usr/bin/python3.11", {"python3", "-i"}, "/", std::nullopt, 4242, 987654},
       "/usr/bin/python3.11 process 4242 started 987654"},
      {"standard input", {"/usr/bin/python3.11", {"python3", "-"}, "/", std::nullopt, 5, 6},
       "/usr/bin/python3.11 process 5 started 6"},
      {"option without its value", {"/usr/bin/python3.11", {"python3", "-m"}, "/", std::nullopt, 5, 6},
       "/usr/bin/python3.11 process 5 started 6"},
      // Too long or unprintable: the digest keeps it within the consent request's rules.
      {"long script", {"/usr/bin/python3.11", {"python3", "/" + long_dir + "/a.py"}},
       "/usr/bin/python3.11 " + app_identity_sha("/" + long_dir + "/a.py")},
      {"line feed in the name", {"/usr/bin/python3.11", {"python3", "/tmp/a\nb.py"}},
       "/usr/bin/python3.11 " + app_identity_sha("/tmp/a\nb.py")},
      {"C1 control in the name", {"/usr/bin/python3.11", {"python3", "/tmp/a\xc2\x85.py"}},
       "/usr/bin/python3.11 " + app_identity_sha("/tmp/a\xc2\x85.py")},
      {"long interpreter path", {"/" + long_dir + "/python3", {"python3", "/a.py"}},
       app_identity_sha("/" + long_dir + "/python3 /a.py")},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message. The check is an EXPECT, so one wrong row does not hide
    // the ones after it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app_identity(c.facts), c.identity);
  }
  // Without an executable there is nothing to name, so the answer is empty rather than an empty
  // string.
  EXPECT_EQ(app_identity(ProcessFacts{}), std::nullopt);
  // The family is the file name without its folder and version; a program that is no interpreter
  // has none.
  EXPECT_EQ(tw::platform::interpreter_family("/usr/bin/python3.11"), "python");
  EXPECT_EQ(tw::platform::interpreter_family("/usr/bin/gedit"), std::nullopt);
  // Two scripts of one interpreter never share an identity.
  EXPECT_NE(app_identity(ProcessFacts{"/usr/bin/python3.11", {"python3", "/opt/a.py"}}),
            app_identity(ProcessFacts{"/usr/bin/python3.11", {"python3", "/opt/b.py"}}));
}

// Starts one interpreter and one native program as children, waits until /proc shows both as
// expected, then kills them and checks that the identity goes with the process.
TEST(AppIdentity, ReadsRealProcesses) {
  namespace fs = std::filesystem;
  // Both programs are run by these exact paths, so a system without them skips the test instead of
  // failing it.
  if (::access("/bin/sh", X_OK) != 0 || ::access("/bin/sleep", X_OK) != 0) GTEST_SKIP() << "no /bin/sh";
  // The process id keeps runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("tw-app-identity-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The endless loop keeps the shell itself alive until the test kills it. The stream is a
    // temporary, closed at the end of this statement, so the script is complete on disk before the
    // shell is started.
    std::ofstream(dir / "wait.sh") << "exec 0<&-\nwhile :; do sleep 1; done\n";
  }
  // A shell running a script, started in the folder that holds it.
  const pid_t shell = ::fork();
  if (shell == 0) {
    // Changes the folder of the child alone. The script is then passed as "./wait.sh", so its full
    // path can only come from the child's own working folder. `_exit` leaves without running the
    // exit handlers copied from the test process.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "./wait.sh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A native program, whose identity is its executable alone, without the "30". Thirty seconds
  // outlast the polling below in a normal run.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // exec has happened once /proc shows the new executable, and its
  // arguments a moment later (the kernel sets them up after the executable).
  std::optional<std::string> shell_id, sleep_id;
  std::optional<tw::platform::ProcessFacts> facts;
  // /proc names the file that really runs, so links must be resolved first: where /bin/sh is a
  // link to dash, the expected path is that of dash.
  const std::string sh_exe = fs::canonical("/bin/sh").string();
  const std::string sleep_exe = fs::canonical("/bin/sleep").string();
  // The shell was given "./wait.sh"; the expected identity has the folder joined on and the "./"
  // gone.
  const std::string script_id = sh_exe + " " + (dir / "wait.sh").lexically_normal().string();
  // Up to 5000 tries with a 1 ms sleep between them, so at least five seconds pass before a slow
  // start counts as a failure. Until its exec, a child still shows the test's own executable and
  // arguments.
  for (int i = 0; i < 5000; ++i) {
    shell_id = app_identity(shell);
    sleep_id = app_identity(sleeper);
    facts = tw::platform::process_facts(sleeper);
    // The argument count is checked as well because the sleeper's identity does not depend on its
    // arguments and can be right before they can be read.
    if (shell_id == script_id && sleep_id == sleep_exe && facts && facts->argv.size() == 2) break;
    ::usleep(1000);
  }
  // Repeats the loop's conditions, so that running out of tries reports the values last seen.
  EXPECT_EQ(shell_id, script_id);
  EXPECT_EQ(sleep_id, sleep_exe);
  // The lines below dereference `facts`, so the test can't go on without it.
  ASSERT_TRUE(facts);
  EXPECT_GT(facts->start_time, 0u);
  EXPECT_EQ(facts->argv, (std::vector<std::string>{"sleep", "30"}));
  // The wait matters as much as the kill: a killed child that has not been reaped keeps its entry
  // in /proc, and the check for a process that is gone would run too early.
  for (pid_t p : {shell, sleeper}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  EXPECT_EQ(app_identity(shell), std::nullopt) << "a process that is gone has no identity";
  // 0 is not the id of a process that /proc lists, so it has no identity either.
  EXPECT_EQ(app_identity(0), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
