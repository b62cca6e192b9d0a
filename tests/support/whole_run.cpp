/*
 * Supplies the pieces of a whole client run: reply text for the scripted server, ZIP bytes that
 * can serve as its body, and a minimal project in which the client is started with the server's
 * environment.
 */
#include "support/whole_run.h"

namespace brax::testing {

std::string http_reply(std::string_view status, std::string_view body) {
  std::string reply = "HTTP/1.1 ";
  reply += status;
  // The length counts the bytes of body: "200 OK" with "hi" announces 2.
  reply += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

std::string make_zip(const std::map<std::string, std::string>& entries) {
  TempDir scratch;
  // Each name in the list ends in a newline, so the split leaves an empty last item, which [:-1]
  // drops.
  std::string script =
      "import sys, zipfile, os\n"
      "src, out = sys.argv[1], sys.argv[2]\n"
      "names = open(os.path.join(src, 'names'), encoding='utf-8').read()"
      ".split('\\n')[:-1]\n"
      "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i, name in enumerate(names):\n"
      "        z.writestr(name, open(os.path.join(src, str(i)), "
      "'rb').read())\n";
  std::string names;
  int index = 0;
  // Contents go into files named 0, 1 and so on, in key order, so an entry name such as "../x" is
  // not used as a path on disk. Names must not contain a newline, which separates them in the
  // list.
  for (const auto& [name, contents] : entries) {
    write_file(scratch / std::to_string(index++), contents);
    names += name + "\n";
  }
  write_file(scratch / "names", names);
  write_file(scratch / "make.py", script);
  ProcessResult made =
      run_process({"python3", (scratch / "make.py").string(),
                   scratch.path().string(), (scratch / "out.zip").string()});
  if (made.exit_status != 0) throw std::runtime_error("zip: " + made.err);
  return read_file(scratch / "out.zip");
}

CargoProject::CargoProject(std::string_view name) {
  write_file(dir_ / "Cargo.toml",
             "[package]\nname = \"" + std::string(name) + "\"\n");
  write_file(dir_ / "src/main.rs", "fn main() {}\n");
}

ProcessResult CargoProject::run_client_against(const TlsTestServer& server,
                                               StdoutMode mode,
                                               StderrMode stderr_mode) const {
  ProcessOptions options;
  options.working_directory = dir_.path();
  options.environment = server.client_environment();
  options.stdout_mode = mode;
  options.stderr_mode = stderr_mode;
  return run_client(options);
}

}  // namespace brax::testing
