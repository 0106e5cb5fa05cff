#include "update/update_archive.h"

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "update/tar_gz_reader.h"

namespace halvane {

namespace {

namespace fs = std::filesystem;
using namespace tar_gz;

// The system gives up following links after 40 of them (ELOOP).
constexpr int MAX_LINK_HOPS = 40;

using Links = std::map<std::string, std::string>;  // name -> target

// Follows a link's target from the folder that holds it, as the system
// resolves it, through the archive's own symbolic links. False when it is
// absolute, climbs above `floor` parts (the top folder the link lies in, or
// the archive itself for a link at the top) or goes round in circles.
bool stays_inside(const Path& folder, std::string_view target, std::size_t floor, const Links& links) {
  if (!target.empty() && target.front() == '/') return false;
  Path at = folder;
  std::deque<std::string> rest = split(target);
  int hops = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.size() <= floor) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    auto link = links.find(joined(at));
    if (link == links.end()) continue;
    if (++hops > MAX_LINK_HOPS) return false;
    if (!link->second.empty() && link->second.front() == '/') return false;
    at.pop_back();
    auto more = split(link->second);
    rest.insert(rest.begin(), more.begin(), more.end());
  }
  return true;
}

std::string link_text(const Entry& e) { return shown(e.name) + " -> " + shown(e.target); }

AppError points_outside(const Entry& e) {
  return refused("holds a link that points outside the installation: " + link_text(e));
}

void check_links(const std::vector<Entry>& entries) {
  Links symlinks;
  std::map<std::string, const Entry*> hard_links;
  std::map<std::string, int> seen;
  for (const Entry& e : entries) {
    std::string name = joined(e.parts);
    ++seen[name];
    if (e.kind == Kind::SymLink) symlinks[name] = e.target;
    if (e.kind == Kind::HardLink) hard_links[name] = &e;
  }
  // A link's name given twice would make what it is depend on the order.
  for (const Entry& e : entries) {
    if ((e.kind == Kind::SymLink || e.kind == Kind::HardLink) && seen[joined(e.parts)] > 1)
      throw refused("holds " + shown(e.name) + " more than once");
  }

  // A hard link's target is a name in the archive; a hard link to a symbolic
  // link is that symbolic link once more, now in the hard link's folder.
  Links copies;
  for (const Entry& e : entries) {
    if (e.kind != Kind::HardLink) continue;
    auto target = name_parts(e.target);
    if (!target || target->empty()) throw points_outside(e);
    if (e.parts.size() > 1 && (*target)[0] != e.parts[0]) throw points_outside(e);
    std::string name = joined(*target);
    for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
      if (auto s = symlinks.find(name); s != symlinks.end()) {
        copies[joined(e.parts)] = s->second;
        break;
      }
      auto h = hard_links.find(name);
      if (h == hard_links.end()) break;
      auto next = name_parts(h->second->target);
      if (!next) break;  // refused in its own turn
      name = joined(*next);
    }
  }
  symlinks.insert(copies.begin(), copies.end());

  // Nothing is unpacked through a link: tar would write where it leads.
  auto below_link = [&](const Path& parts) {
    for (std::size_t n = 1; n < parts.size(); ++n)
      if (symlinks.count(joined(parts, n))) return true;
    return false;
  };
  for (const Entry& e : entries) {
    if (below_link(e.parts)) throw refused("holds an entry inside a link: " + shown(e.name));
    if (e.kind == Kind::HardLink) {
      auto target = name_parts(e.target);
      if (target && below_link(*target)) throw refused("holds an entry inside a link: " + link_text(e));
    }
  }

  for (const Entry& e : entries) {
    std::string name = joined(e.parts);
    auto s = symlinks.find(name);
    if (s == symlinks.end() || (e.kind != Kind::SymLink && e.kind != Kind::HardLink)) continue;
    Path folder(e.parts.begin(), e.parts.end() - 1);
    std::size_t floor = e.parts.size() > 1 ? 1 : 0;
    if (!stays_inside(folder, s->second, floor, symlinks)) {
      if (e.kind == Kind::HardLink) {
        Entry shown_as = e;
        shown_as.target = e.target + " -> " + s->second;
        throw points_outside(shown_as);
      }
      throw points_outside(e);
    }
  }
}

}  // namespace

void check_update_archive(const fs::path& file) { check_links(tar_gz::read_entries(file)); }

}  // namespace halvane
