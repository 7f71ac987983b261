#pragma once
// A stand-in skin engine for the runner tests: a resource root holding package.json, src/cli.mjs and an
// empty scripts/ directory. `cli.mjs report` prints how it was started (argv after node, working directory,
// VELMO_SKIN_APP, VELMO_TEST_MARK, whether standard input is /dev/null) as JSON; `cli.mjs act VERB VALUE ...`
// does what the pairs say, in order.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "core/app_state.h"
#include "test_support.h"

namespace velmo::test {

inline constexpr const char* kFixtureCli = R"js(
import { existsSync, fstatSync, statSync, writeFileSync, writeSync } from 'node:fs';

// Plain blocking writes on fds 1 and 2: process.stdout would switch a pipe to non-blocking mode.
const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
const [command, ...rest] = process.argv.slice(2);

if (command === 'report') {
  const stdin = fstatSync(0);
  const devNull = statSync('/dev/null');
  writeSync(1, JSON.stringify({
    argv: process.argv.slice(1),
    cwd: process.cwd(),
    skinApp: process.env.VELMO_SKIN_APP ?? null,
    mark: process.env.VELMO_TEST_MARK ?? null,
    stdinIsNull: stdin.rdev === devNull.rdev && stdin.ino === devNull.ino,
  }));
} else if (command === 'act') {
  for (let i = 0; i < rest.length; i += 2) {
    const value = rest[i + 1];
    switch (rest[i]) {
      case 'out': writeSync(1, value); break;
      case 'err': writeSync(2, value); break;
      case 'outhex': writeSync(1, Buffer.from(value, 'hex')); break;
      case 'errhex': writeSync(2, Buffer.from(value, 'hex')); break;
      case 'outmany': writeSync(1, 'x'.repeat(Number(value))); break;
      case 'errmany': writeSync(2, 'e'.repeat(Number(value))); break;
      case 'touch': writeFileSync(value, ''); break;
      case 'pidfile': writeFileSync(value, String(process.pid)); break;
      case 'sleep': pause(Number(value)); break;
      case 'waitfor': {
        const giveUp = Date.now() + 30000;
        while (!existsSync(value)) {
          if (Date.now() > giveUp) { writeSync(2, `gave up waiting for ${value}`); process.exit(9); }
          pause(10);
        }
        break;
      }
      case 'kill': process.kill(process.pid, value); pause(5000); break;
      case 'exit': process.exit(Number(value));
    }
  }
} else {
  writeSync(2, `unknown fixture command ${command}`);
  process.exitCode = 64;
}
)js";

inline void write_fixture_engine(const std::filesystem::path& root) {
  write_file(root / "package.json", R"({"name":"fixture-engine","type":"module","private":true})");
  write_file(root / "src" / "cli.mjs", kFixtureCli);
  std::filesystem::create_directories(root / "scripts");
}

// The Node.js program on PATH, as a full path ("node" when none is found, so starting it fails loudly).
inline std::string node_program() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "node";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return "node";
}

inline AppPaths fixture_paths(const std::filesystem::path& root, std::string node = node_program()) {
  return {root.string(), std::move(node), (root / "src" / "cli.mjs").string()};
}

}  // namespace velmo::test
