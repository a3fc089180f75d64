// package-host: loads a component package as the development environment
// does, shows what it registered and declares, writes and reads form
// streams of its components, and unloads it.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/host/options.h"
#include "platform/rtl/class_registry.h"
#include "platform/rtl/files.h"
#include "platform/rtl/form_stream.h"
#include "platform/rtl/module_list.h"
#include "platform/rtl/package_info.h"
#include "platform/rtl/package_loader.h"
#include "platform/rtl/palette.h"

namespace rtl = platform::rtl;
using packages::host::Options;

namespace {

// An empty list gives "(none)", so callers that want nothing printed must test for emptiness
// first, as unit_flags does.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "(none)" : out;
}

// Builds three independent phrases. Design-only is tested before run-only and wins if both bits
// are set; with neither, the package serves both uses. A package module with only pfNeverBuild
// gives "package module, design and run time, never rebuilt implicitly".
std::string package_flags(const rtl::TPackageInfo& info) {
  std::string kind = info.kind == rtl::TModuleKind::mkPackage   ? "package module"
                     : info.kind == rtl::TModuleKind::mkLibrary ? "library module"
                                                                : "program module";
  std::string use = (info.flags & rtl::pfDesignOnly) ? "design time only"
                    : (info.flags & rtl::pfRunOnly)  ? "run time only"
                                                     : "design and run time";
  std::string build = (info.flags & rtl::pfNeverBuild) ? "never rebuilt implicitly" : "rebuilt when needed";
  return kind + ", " + use + ", " + build;
}

// The result is appended directly to the unit name, hence the leading space and the empty string
// for no known flags. A unit with both flags reads "CdsZarn (main unit, package unit)", one with 0
// just "SysInit".
std::string unit_flags(std::uint8_t flags) {
  std::vector<std::string> names;
  if (flags & rtl::ufMainUnit) names.push_back("main unit");
  if (flags & rtl::ufPackageUnit) names.push_back("package unit");
  return names.empty() ? "" : " (" + join(names) + ")";
}

// Only the language that the packages' shared version information declares has a name here;
// another is shown in decimal, so 0x0409 gives "language 1033".
std::string language_name(std::uint16_t language) {
  return language == 0x0416 ? "Portuguese (Brazil)" : "language " + std::to_string(language);
}

void show_palette(std::ostream& out) {
  out << "Palette:\n";
  std::vector<rtl::TPalettePage> pages = rtl::Palette();
  if (pages.empty()) out << "  (empty)\n";
  for (const rtl::TPalettePage& page : pages) {
    std::vector<std::string> names;
    for (const rtl::TClassInfo* c : page.classes) names.emplace_back(c->class_name);
    out << "  " << page.name << ": " << join(names) << "\n";
  }
}

// Combines two sources: the resources are read from the package's file by name, while the
// initialized units come from the table of the loaded package. That is why the units are listed
// even when the file has no package information.
void show_resources(std::ostream& out, const rtl::TPackage& package) {
  rtl::TPackageResources res = rtl::ReadPackageResources(package.FileName());
  out << "Package information:\n";
  if (!res.package_info) {
    out << "  (none)\n";
  } else {
    const rtl::TPackageInfo& info = *res.package_info;
    std::vector<std::string> contains;
    for (const rtl::TContainedUnit& u : info.contains) contains.push_back(u.name + unit_flags(u.flags));
    out << "  Name: " << info.name << "\n"
        << "  Flags: " << package_flags(info) << "\n"
        << "  Requires: " << join(info.required) << "\n"
        << "  Contains: " << join(contains) << "\n";
  }
  std::vector<std::string> units;
  const TPackageUnitTable& table = package.UnitTable();
  for (std::uint32_t i = 0; i < table.unit_count; ++i) units.emplace_back(table.units[i].name);
  out << "  Units initialized: " << join(units) << "\n";

  out << "Version information:\n";
  if (!res.version_info) {
    out << "  (none)\n";
    return;
  }
  const rtl::TVersionInfo& v = *res.version_info;
  out << "  File version: " << rtl::FormatVersion(v.file_version) << "\n"
      << "  Product version: " << rtl::FormatVersion(v.product_version) << "\n"
      << "  File flags: " << (v.file_flags ? std::to_string(v.file_flags) : "none") << "\n"
      << "  Operating system: " << (v.os == rtl::kVersionOsWin32 ? "Win32" : std::to_string(v.os)) << "\n"
      << "  File type: "
      << (v.file_type == rtl::kVersionFileTypeApplication ? "application" : std::to_string(v.file_type)) << "\n"
      << "  String table " << rtl::VersionTableKey(v) << " (" << language_name(v.language) << ", code page "
      << v.code_page << "):\n";
  for (const auto& [key, value] : v.strings) out << "    " << key << " = \"" << value << "\"\n";
}

// Needs the package still loaded, since the class is looked up by name among the registered ones.
// Without a given name, one is derived from the class: TClientDataSetZARN loses its T and gains a
// 1, giving ClientDataSetZARN1.
void write_new(std::ostream& out, const Options& o) {
  const rtl::TClassInfo& info = rtl::FindClass(*o.new_class);
  std::string name = o.new_name;
  if (name.empty()) {
    std::string_view cls = info.class_name;
    // The length test keeps a class named just "T" from ending up with an empty stem.
    if (cls.size() > 1 && (cls.front() == 'T' || cls.front() == 't')) cls.remove_prefix(1);
    name = std::string(cls) + "1";
  }
  std::unique_ptr<rtl::TComponent> component = rtl::CreateComponent(info);
  component->SetName(name);
  std::string text = rtl::WriteComponentText(*component);
  if (o.out_file) {
    std::ofstream file(*o.out_file, std::ios::binary | std::ios::trunc);
    // Flushing inside the condition brings out errors of the buffered write while they can still
    // be reported; the file's destructor would drop them. A file that failed to open is caught
    // here too, because the insertion then fails.
    if (!(file << text) || !file.flush()) throw rtl::Exception("Cannot write \"" + *o.out_file + "\"");
    out << "Form stream of a new " << info.class_name << " written to " << *o.out_file << "\n";
  } else {
    out << "Form stream of a new " << info.class_name << ":\n" << text;
  }
}

void read_file(std::ostream& out, const std::string& path) {
  std::string text;
  // An empty reason means success. The size limit bounds how much a form file can make this
  // program read.
  if (std::string why = rtl::read_regular_file(path, packages::host::kMaxFormStreamBytes, text); !why.empty())
    throw rtl::Exception("Cannot read \"" + path + "\": " + why);
  std::unique_ptr<rtl::TComponent> component = rtl::ReadComponentText(text);
  out << "Component read from " << path << ": " << component->Name() << ": " << component->ClassName() << "\n";
  // Goes through the class's property list instead of the text, so the values shown are those the
  // component holds after reading. Sets also get their raw bits, which the formatted value does
  // not show.
  for (const rtl::TPropInfo* prop : rtl::GetPropList(component->ClassInfo())) {
    rtl::TPropertyValue value = prop->get(*component);
    out << "  " << prop->name << " = " << rtl::FormatPropertyValue(*prop->type, value);
    if (auto* set = std::get_if<rtl::TSetValue>(&value)) out << "  (byte value " << set->bits << ")";
    out << "\n";
  }
}

// Loads and unloads the package o.cycles times, reporting only in the first round; with 3 cycles,
// rounds 2 and 3 just repeat the load and unload. Components made by write_new and read_file are
// destroyed when those functions return, before the package that may hold their code is released.
int run(const Options& o) {
  for (int cycle = 1; cycle <= o.cycles; ++cycle) {
    const bool report = cycle == 1;
    auto package = rtl::TPackage::Load(
        o.package, o.run_time ? rtl::TPackageUse::ForRunTime : rtl::TPackageUse::ForDesign);
    if (report) {
      std::cout << "Loaded package " << package->FileName()
                << (o.run_time ? " for run time" : " for design") << "\n"
                << "Modules listed: " << rtl::LoadedModules().size() << "\n";
      show_palette(std::cout);
      show_resources(std::cout, *package);
      if (o.new_class) write_new(std::cout, o);
      if (o.read_file) read_file(std::cout, *o.read_file);
    }
    package.reset();
    // Uses the path from the options because the package object no longer exists.
    if (report) std::cout << "Unloaded package " << o.package << "\n";
  }
  if (o.cycles > 1) std::cout << "Loaded and unloaded " << o.cycles << " times\n";
  // Printed after the last unload, so it can be compared with the count shown while the package
  // was loaded.
  std::cout << "Modules listed: " << rtl::LoadedModules().size() << "\n";
  return 0;
}

// Turns exceptions into a message and status 1, so none leaves main. The library's own exceptions
// have a separate handler because they can also name their class.
int run_reporting(const Options& o) {
  try {
    return run(o);
  } catch (const rtl::Exception& e) {
    std::cerr << "package-host: " << e.ClassName() << ": " << e.Message() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "package-host: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace

// Exit status 2 means bad arguments and 0 that help was shown; otherwise it is the status of the
// work, normally passed on from the child process.
int main(int argc, char** argv) {
  Options o;
  try {
    o = packages::host::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "package-host: " << e.what() << "\n\n" << packages::host::kUsage;
    return 2;
  }
  if (o.help) {
    std::cout << packages::host::kUsage;
    return 0;
  }
  // The checks made before a library is mapped find a truncated or
  // malformed file, but a library whose tables or code are damaged can still
  // fault inside the dynamic linker or in its own initialization. The work
  // runs in a child process, so such a file is refused with a message like
  // any other instead of ending this program with a signal.
  std::cout.flush();
  // Text still buffered at the fork would exist in both processes and could be printed twice,
  // hence the flush just before.
  const pid_t child = ::fork();
  if (child <= 0) return run_reporting(o);  // the child, or no process to spare: here
  int status = 0;
  // A signal arriving during the wait interrupts it without the child having ended, so only other
  // errors give up.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Without WUNTRACED, waitpid reports only children that have ended, so one that did not exit was
  // ended by a signal.
  const int sig = WTERMSIG(status);
  if (sig != SIGSEGV && sig != SIGBUS && sig != SIGILL && sig != SIGFPE && sig != SIGABRT && sig != SIGSYS) {
    // Not a fault of the package (a closed pipe, a signal sent from outside):
    // this program ends the way the work did.
    std::signal(sig, SIG_DFL);
    // The default action is restored first so that the signal ends this process and the caller
    // sees the same cause of death. The return below is reached only if the signal does not end
    // it; SIGPIPE, 13 on Linux, would then give 141, as shells report it.
    std::raise(sig);
    return 128 + sig;
  }
  std::cerr << "package-host: EPackageError: Cannot load package \"" << o.package << "\": the process that loaded it "
            << "ended with signal " << sig << " (" << ::strsignal(sig) << "): the file is damaged\n";
  return 1;
}
