// Where a schedule's zone comes from: the name a request gives, checked by one rule that
// also guards TZ and stored names (a name is a database key, never a path), or the daemon's
// own zone worked out from the machine.
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/text.h"
#include "internal/state/schedules/schedules.h"

namespace rorara::state {

namespace {

// Windows-only sources of the daemon's zone; false on this platform.
constexpr bool windowsRules = false;

Result<Zone> LoadChecked(std::string_view name) {
  if (!ScheduleZoneNameOK(name)) return Errorf("invalid time zone name");
  return Zone::Load(name);
}

std::string ZoneinfoTail(const std::string& path) {
  static constexpr std::string_view kDir = "/zoneinfo/";
  size_t at = path.rfind(kDir);
  if (at == std::string::npos) return "";
  std::string tail = path.substr(at + kDir.size());
  for (std::string_view pre : {"posix/", "right/"}) {
    if (tail.rfind(pre, 0) == 0) tail.erase(0, pre.size());
  }
  return tail;
}

}  // namespace

bool ScheduleZoneNameOK(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "Local" || name.front() == '/' ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Zone ScheduleZone(std::string_view name) {
  Result<Zone> z = LoadChecked(name);
  return z.ok() ? *z : Zone::UTC();
}

Result<Zone> SpecZone(std::string_view name) {
  if (name.empty()) return DaemonZone();
  Result<Zone> z = LoadChecked(name);
  if (!z.ok()) {
    return ScheduleBadRequest("zone must be an IANA time zone name, such as Europe/Stockholm");
  }
  return *z;
}

std::string DaemonZoneName() {
  // TZ first; the date library's own guess reads /etc/localtime and must not come before it.
  if (const char* env = std::getenv("TZ")) {
    std::string_view tz = env;
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    if (LoadChecked(tz).ok()) return std::string(tz);
  }
  char buf[PATH_MAX];
  if (::realpath("/etc/localtime", buf) != nullptr) {
    std::string name = ZoneinfoTail(buf);
    if (LoadChecked(name).ok()) return name;
  }
  if (std::ifstream f("/etc/timezone"); f) {
    std::stringstream ss;
    ss << f.rdbuf();
    std::string name(TrimSpace(ss.str()));
    if (LoadChecked(name).ok()) return name;
  }
  // Only Windows has a registry zone to map through WindowsZoneName.
  static_assert(!windowsRules);
  return "UTC";
}

Zone DaemonZone() { return ScheduleZone(DaemonZoneName()); }

namespace {
const std::map<std::string, std::string, std::less<>>& WindowsTable() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"AUS Central Standard Time", "Australia/Darwin"},
      {"AUS Eastern Standard Time", "Australia/Sydney"},
      {"Afghanistan Standard Time", "Asia/Kabul"},
      {"Alaskan Standard Time", "America/Anchorage"},
      {"Alberta Standard Time", "America/Edmonton"},
      {"Aleutian Standard Time", "America/Adak"},
      {"Altai Standard Time", "Asia/Barnaul"},
      {"Arab Standard Time", "Asia/Riyadh"},
      {"Arabian Standard Time", "Asia/Dubai"},
      {"Arabic Standard Time", "Asia/Baghdad"},
      {"Argentina Standard Time", "America/Buenos_Aires"},
      {"Astrakhan Standard Time", "Europe/Astrakhan"},
      {"Atlantic Standard Time", "America/Halifax"},
      {"Aus Central W. Standard Time", "Australia/Eucla"},
      {"Azerbaijan Standard Time", "Asia/Baku"},
      {"Azores Standard Time", "Atlantic/Azores"},
      {"Bahia Standard Time", "America/Bahia"},
      {"Bangladesh Standard Time", "Asia/Dhaka"},
      {"Belarus Standard Time", "Europe/Minsk"},
      {"Bougainville Standard Time", "Pacific/Bougainville"},
      {"British Columbia Standard Time", "America/Vancouver"},
      {"Canada Central Standard Time", "America/Regina"},
      {"Cape Verde Standard Time", "Atlantic/Cape_Verde"},
      {"Caucasus Standard Time", "Asia/Yerevan"},
      {"Cen. Australia Standard Time", "Australia/Adelaide"},
      {"Central America Standard Time", "America/Guatemala"},
      {"Central Asia Standard Time", "Asia/Bishkek"},
      {"Central Brazilian Standard Time", "America/Cuiaba"},
      {"Central Europe Standard Time", "Europe/Budapest"},
      {"Central European Standard Time", "Europe/Warsaw"},
      {"Central Pacific Standard Time", "Pacific/Guadalcanal"},
      {"Central Standard Time", "America/Chicago"},
      {"Central Standard Time (Mexico)", "America/Mexico_City"},
      {"Chatham Islands Standard Time", "Pacific/Chatham"},
      {"China Standard Time", "Asia/Shanghai"},
      {"Cuba Standard Time", "America/Havana"},
      {"Dateline Standard Time", "Etc/GMT+12"},
      {"E. Africa Standard Time", "Africa/Nairobi"},
      {"E. Australia Standard Time", "Australia/Brisbane"},
      {"E. Europe Standard Time", "Europe/Chisinau"},
      {"E. South America Standard Time", "America/Sao_Paulo"},
      {"Easter Island Standard Time", "Pacific/Easter"},
      {"Eastern Standard Time", "America/New_York"},
      {"Eastern Standard Time (Mexico)", "America/Cancun"},
      {"Egypt Standard Time", "Africa/Cairo"},
      {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
      {"FLE Standard Time", "Europe/Kiev"},
      {"Fiji Standard Time", "Pacific/Fiji"},
      {"GMT Standard Time", "Europe/London"},
      {"GTB Standard Time", "Europe/Bucharest"},
      {"Georgian Standard Time", "Asia/Tbilisi"},
      {"Greenland Standard Time", "America/Godthab"},
      {"Greenwich Standard Time", "Atlantic/Reykjavik"},
      {"Haiti Standard Time", "America/Port-au-Prince"},
      {"Hawaiian Standard Time", "Pacific/Honolulu"},
      {"India Standard Time", "Asia/Calcutta"},
      {"Iran Standard Time", "Asia/Tehran"},
      {"Israel Standard Time", "Asia/Jerusalem"},
      {"Jordan Standard Time", "Asia/Amman"},
      {"Kaliningrad Standard Time", "Europe/Kaliningrad"},
      {"Korea Standard Time", "Asia/Seoul"},
      {"Libya Standard Time", "Africa/Tripoli"},
      {"Line Islands Standard Time", "Pacific/Kiritimati"},
      {"Lord Howe Standard Time", "Australia/Lord_Howe"},
      {"Magadan Standard Time", "Asia/Magadan"},
      {"Magallanes Standard Time", "America/Punta_Arenas"},
      {"Manitoba Standard Time", "America/Winnipeg"},
      {"Marquesas Standard Time", "Pacific/Marquesas"},
      {"Mauritius Standard Time", "Indian/Mauritius"},
      {"Middle East Standard Time", "Asia/Beirut"},
      {"Montevideo Standard Time", "America/Montevideo"},
      {"Morocco Standard Time", "Africa/Casablanca"},
      {"Mountain Standard Time", "America/Denver"},
      {"Mountain Standard Time (Mexico)", "America/Mazatlan"},
      {"Myanmar Standard Time", "Asia/Rangoon"},
      {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
      {"Namibia Standard Time", "Africa/Windhoek"},
      {"Nepal Standard Time", "Asia/Katmandu"},
      {"New Zealand Standard Time", "Pacific/Auckland"},
      {"Newfoundland Standard Time", "America/St_Johns"},
      {"Norfolk Standard Time", "Pacific/Norfolk"},
      {"North Asia East Standard Time", "Asia/Irkutsk"},
      {"North Asia Standard Time", "Asia/Krasnoyarsk"},
      {"North Korea Standard Time", "Asia/Pyongyang"},
      {"Omsk Standard Time", "Asia/Omsk"},
      {"Pacific SA Standard Time", "America/Santiago"},
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"Pacific Standard Time (Mexico)", "America/Tijuana"},
      {"Pakistan Standard Time", "Asia/Karachi"},
      {"Paraguay Standard Time", "America/Asuncion"},
      {"Qyzylorda Standard Time", "Asia/Qyzylorda"},
      {"Romance Standard Time", "Europe/Paris"},
      {"Russia Time Zone 10", "Asia/Srednekolymsk"},
      {"Russia Time Zone 11", "Asia/Kamchatka"},
      {"Russia Time Zone 3", "Europe/Samara"},
      {"Russian Standard Time", "Europe/Moscow"},
      {"SA Eastern Standard Time", "America/Cayenne"},
      {"SA Pacific Standard Time", "America/Bogota"},
      {"SA Western Standard Time", "America/La_Paz"},
      {"SE Asia Standard Time", "Asia/Bangkok"},
      {"Saint Pierre Standard Time", "America/Miquelon"},
      {"Sakhalin Standard Time", "Asia/Sakhalin"},
      {"Samoa Standard Time", "Pacific/Apia"},
      {"Sao Tome Standard Time", "Africa/Sao_Tome"},
      {"Saratov Standard Time", "Europe/Saratov"},
      {"Singapore Standard Time", "Asia/Singapore"},
      {"South Africa Standard Time", "Africa/Johannesburg"},
      {"South Sudan Standard Time", "Africa/Juba"},
      {"Sri Lanka Standard Time", "Asia/Colombo"},
      {"Sudan Standard Time", "Africa/Khartoum"},
      {"Syria Standard Time", "Asia/Damascus"},
      {"Taipei Standard Time", "Asia/Taipei"},
      {"Tasmania Standard Time", "Australia/Hobart"},
      {"Tocantins Standard Time", "America/Araguaina"},
      {"Tokyo Standard Time", "Asia/Tokyo"},
      {"Tomsk Standard Time", "Asia/Tomsk"},
      {"Tonga Standard Time", "Pacific/Tongatapu"},
      {"Transbaikal Standard Time", "Asia/Chita"},
      {"Turkey Standard Time", "Europe/Istanbul"},
      {"Turks And Caicos Standard Time", "America/Grand_Turk"},
      {"US Eastern Standard Time", "America/Indianapolis"},
      {"US Mountain Standard Time", "America/Phoenix"},
      {"UTC", "Etc/UTC"},
      {"UTC+12", "Etc/GMT-12"},
      {"UTC+13", "Etc/GMT-13"},
      {"UTC-02", "Etc/GMT+2"},
      {"UTC-08", "Etc/GMT+8"},
      {"UTC-09", "Etc/GMT+9"},
      {"UTC-11", "Etc/GMT+11"},
      {"Ulaanbaatar Standard Time", "Asia/Ulaanbaatar"},
      {"Venezuela Standard Time", "America/Caracas"},
      {"Vladivostok Standard Time", "Asia/Vladivostok"},
      {"Volgograd Standard Time", "Europe/Volgograd"},
      {"W. Australia Standard Time", "Australia/Perth"},
      {"W. Central Africa Standard Time", "Africa/Lagos"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"W. Mongolia Standard Time", "Asia/Hovd"},
      {"West Asia Standard Time", "Asia/Tashkent"},
      {"West Bank Standard Time", "Asia/Hebron"},
      {"West Pacific Standard Time", "Pacific/Port_Moresby"},
      {"Yakutsk Standard Time", "Asia/Yakutsk"},
      {"Yukon Standard Time", "America/Whitehorse"},
  };
  return *table;
}
}  // namespace

std::string WindowsZoneName(std::string_view key_name) {
  const auto& table = WindowsTable();
  auto it = table.find(TrimSpace(key_name));
  return it == table.end() ? "" : it->second;
}

size_t WindowsZoneTableSize() { return WindowsTable().size(); }

}  // namespace rorara::state
