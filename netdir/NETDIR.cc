// NETDIR: the network number selection rule and the lookup of one network's
// record through CONFIG.DAT and NETWORKS.DAT. Every byte read may be hostile,
// and so may what stands at either name.
#include "netdir/NETDIR.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "include/text.h"
#include "platform/checked_open.h"
#include "platform/console.h"
#include "platform/cwd.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_stamp.h"
#include "platform/ownership.h"

namespace {

// What follows the message that CONFIG.DAT cannot be opened.
constexpr char kAssumingData[] = "  Assuming data dir is './data'\n";
constexpr char kDefaultDataDir[] = "DATA";

bool IsBlank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' ||
         ch == '\r';
}

// The decimal value of `szText` as a network number: leading white space,
// one sign, digits up to the first non-digit; the low 16 bits, signed.
// Accumulating in an unsigned type wraps harmlessly however many digits
// come, and its low 16 bits are those of the true value.
int16_t DecimalNetNum(std::string_view szText) {
  size_t iPos = 0;
  while (iPos < szText.size() && IsBlank(szText[iPos])) {
    ++iPos;
  }
  bool bNegative = false;
  if (iPos < szText.size() && (szText[iPos] == '+' || szText[iPos] == '-')) {
    bNegative = szText[iPos] == '-';
    ++iPos;
  }
  uint32_t lValue = 0;
  while (iPos < szText.size() && szText[iPos] >= '0' && szText[iPos] <= '9') {
    lValue = lValue * 10u + static_cast<uint32_t>(szText[iPos] - '0');
    ++iPos;
  }
  if (bNegative) {
    lValue = 0u - lValue;
  }
  return static_cast<int16_t>(static_cast<uint16_t>(lValue));
}

// Why a user other than root, this process's and the host directory's
// owner may change the open file `file`, or the empty text.
std::string OthersMayWrite(const platform::File& file) {
  const std::optional<platform::Ownership> oown =
      platform::OwnershipOfFile(file);
  return oown ? platform::WhoElseMayWrite(*oown).why : std::string();
}

// Why an open `check` failed, for a message: that it is no regular file or
// the system's reason; empty when there is no such file at all.
std::string WhyNotOpened(platform::OpenCheck check) {
  if (check == platform::OpenCheck::kFailed &&
      (errno == ENOENT || errno == ENOTDIR)) {
    return std::string();
  }
  return platform::DescribeCheck(check);
}

// `szPath`, which CONFIG.DAT may have named, as it may be printed on
// standard output.
std::string ShownPath(const std::string& szPath) {
  return EscapeOnTerminal(szPath, platform::StdoutIsTerminal()
                                      ? Output::kTerminal
                                      : Output::kFileOrPipe);
}

void WarnIfOthersMayWrite(const std::string& szPath, const std::string& szWhy) {
  if (!szWhy.empty()) {
    std::printf("Warning: %s may be written by other users: %s.\n",
                ShownPath(szPath).c_str(), szWhy.c_str());
  }
}

// The path of the network list, with the message when CONFIG.DAT cannot be
// opened or the warning when others may write it.
std::string NetsFilePath() {
  const HostPaths hp = GetHostPaths();
  if (!hp.bConfigOpened) {
    if (hp.szConfigWhy.empty()) {
      std::printf("Unable to open CONFIG.DAT.%s", kAssumingData);
    } else {
      std::printf("Unable to open CONFIG.DAT: %s.%s", hp.szConfigWhy.c_str(),
                  kAssumingData);
    }
  }
  WarnIfOthersMayWrite("CONFIG.DAT", hp.szConfigOthers);
  return hp.szNetsFile;
}

// Reads record `netnum` of the open list into `pnnrNet`, or record 0 when
// the list has no such record. Whatever the file does not supply stays as
// it was (zero). Returns the number of the record read.
int16_t ReadNetRecord(platform::File& hNets, net_networks_rec* pnnrNet,
                      int16_t netnum) {
  // Every whole record counts, however long the list is.
  const int64_t lLength = hNets.Length();
  const int64_t lNumNets =
      lLength < 0 ? 0 : lLength / static_cast<int64_t>(sizeof(*pnnrNet));
  int64_t lNetNum = netnum;
  if (lNetNum < 0 || lNetNum > lNumNets - 1) {
    lNetNum = 0;
  }
  const int64_t lOffset = lNetNum * static_cast<int64_t>(sizeof(*pnnrNet));
  if (hNets.Seek(lOffset, platform::Whence::kStart) != lOffset) {
    return 0;  // reading from elsewhere would hand over the wrong network
  }
  (void)hNets.Read(pnnrNet, sizeof(*pnnrNet));
  return static_cast<int16_t>(lNetNum);
}

}  // namespace

HostPaths GetHostPaths() {
  HostPaths hp;
  // A FIFO at the name would make a plain open wait for ever.
  platform::CheckedFile config =
      platform::OpenRegular("CONFIG.DAT", platform::Access::kReadOnly);
  platform::File& hConfig = config.file;
  hp.bConfigOpened = config.check == platform::OpenCheck::kOk;
  if (!hp.bConfigOpened) {
    hp.szConfigWhy = WhyNotOpened(config.check);
    hp.szDataDir = kDefaultDataDir;
  } else {
    hp.szConfigOthers = OthersMayWrite(hConfig);
    // A short CONFIG.DAT leaves the rest of the record zero.
    configrec syscfg{};
    (void)hConfig.Read(&syscfg, sizeof syscfg);
    (void)hConfig.Close();
    hp.szDataDir = std::string(FieldText(syscfg.datadir));
  }
  hp.szNetsFile = hp.szDataDir + "/NETWORKS.DAT";
  return hp;
}

int16_t GetDefNetNum(const char* const* av) {
  int16_t netnum = 0;
  const std::optional<std::string> szEnv = platform::GetEnv("TELV_NET");
  if (szEnv.has_value()) {
    netnum = DecimalNetNum(*szEnv);
  }
  if (av == nullptr || av[0] == nullptr) {
    return netnum;
  }
  for (const char* const* pszArg = av + 1; *pszArg != nullptr; ++pszArg) {
    if ((*pszArg)[0] == '.') {
      netnum = DecimalNetNum(*pszArg + 1);
    }
  }
  return netnum;
}

net_networks_rec* GetNetRec(net_networks_rec* pnnrNet, int16_t netnum) {
  return GetNetRecUsed(pnnrNet, netnum, nullptr);
}

net_networks_rec* GetNetRecUsed(net_networks_rec* pnnrNet, int16_t netnum,
                                int16_t* pnetnumUsed) {
  if (pnetnumUsed != nullptr) {
    *pnetnumUsed = 0;
  }
  if (pnnrNet == nullptr) {
    pnnrNet =
        static_cast<net_networks_rec*>(std::malloc(sizeof(net_networks_rec)));
    if (pnnrNet == nullptr) {
      return nullptr;
    }
  }
  std::memset(pnnrNet, 0, sizeof(*pnnrNet));
  const std::string szNetsFile = NetsFilePath();
  platform::CheckedFile nets =
      platform::OpenRegular(szNetsFile, platform::Access::kReadOnly);
  platform::File& hNets = nets.file;
  if (nets.check != platform::OpenCheck::kOk) {
    const std::string szWhy = WhyNotOpened(nets.check);
    if (szWhy.empty()) {
      std::printf("%s not found.\n", ShownPath(szNetsFile).c_str());
    } else {
      std::printf("Unable to open %s: %s.\n", ShownPath(szNetsFile).c_str(),
                  szWhy.c_str());
    }
    return pnnrNet;
  }
  WarnIfOthersMayWrite(szNetsFile, OthersMayWrite(hNets));
  const int16_t netnumUsed = ReadNetRecord(hNets, pnnrNet, netnum);
  if (pnetnumUsed != nullptr) {
    *pnetnumUsed = netnumUsed;
  }
  (void)hNets.Close();
  return pnnrNet;
}

void FormNetPath(char (&szPath)[kNetPathSize], const net_networks_rec& nnr,
                 const char* szFile) {
  const std::string_view svDir = FieldText(nnr.dir);
  (void)std::snprintf(szPath, sizeof szPath, "%.*s%s",
                      static_cast<int>(svDir.size()), svDir.data(), szFile);
}

char* GetNetDir(char* buf, int16_t netnum) {
  if (buf == nullptr) {
    return nullptr;
  }
  net_networks_rec nnrTemp;
  (void)GetNetRec(&nnrTemp, netnum);  // no record: nnrTemp stays zero
  const std::string_view szDir = FieldText(nnrTemp.dir);
  std::memcpy(buf, szDir.data(), szDir.size());
  buf[szDir.size()] = '\0';
  return buf;
}

char* GetDefNetDir(char* buf, const char* const* av) {
  return GetNetDir(buf, GetDefNetNum(av));
}

int16_t CdToNetDir(int16_t netnum) {
  char szDir[kNetDirSize] = {};
  (void)GetNetDir(szDir, netnum);
  // The host pays no heed to a failed change, and neither do we.
  (void)platform::ChangeDirectory(szDir);
  if (szDir[1] == ':') {
    (void)platform::SelectDrive(szDir[0] - 'A');
  }
  return 1;
}
