// What every verb of the front end shares: the user's configuration and
// secrets, the folders the engine works in, and the words and exit statuses
// of an outcome.
//
// The configuration lives in $XDG_CONFIG_HOME/nimbal (default ~/.config/nimbal,
// mode 0700): `config` holds "key = value" lines, and each secret (account
// password, private key, proxy password) sits alone in a file of its own
// that only its owner may read. A secret file that others can read is
// refused, never used. The engine's program folder (UserName.txt,
// UserName.ini, the account folders) is $XDG_DATA_HOME/nimbal (default
// ~/.local/share/nimbal), since the folder the programs are installed in is
// not the user's to write.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nimbal::cli {

// Exit statuses of every verb.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,     // the job failed (the words say why)
  kExitUsage = 2,      // bad arguments, missing configuration, bad input files
  kExitPartial = 3,    // the job ran but some files were not backed up or restored
  kExitCancelled = 4,  // the user cancelled
};

struct Settings {
  std::string server;
  std::string port;
  std::string user;
  std::string key = "DEF";  // "DEF", "NOENC" or "PRIVATE" (the key is a secret file)
  std::string machine;      // the machine number that binds the account to this machine
  int proxy_use = 0;
  int proxy_type = 0;
  std::string proxy_host;
  std::string proxy_port;
  std::string proxy_user;
  int bandwidth = 100;                  // percent
  std::vector<std::string> excludes;    // name patterns or absolute path prefixes
  std::vector<std::string> selection;   // host paths backed up when none are given
  std::string local_server;             // the folder of a server started by init --local
};

struct Secrets {
  std::string password;
  std::string private_key;
  std::string proxy_password;
};

// Names of the secret files in the configuration folder.
inline constexpr char kPasswordFile[] = "password";
inline constexpr char kPrivateKeyFile[] = "private-key";
inline constexpr char kProxyPasswordFile[] = "proxy-password";

class Context {
 public:
  // Folders from the environment (XDG variables, HOME).
  Context();

  const std::string& config_dir() const { return config_dir_; }
  const std::string& data_dir() const { return data_dir_; }
  std::string runtime_dir() const;
  // The engine's account folder of the configured user (host path).
  std::string AccountDir() const { return data_dir_ + "/NimbalE" + settings.user; }
  std::string ConfigFile() const { return config_dir_ + "/config"; }

  // Loads the configuration and the secrets it names. Returns false with the
  // reason when nothing is configured or a secret file is unsafe.
  [[nodiscard]] bool Load(std::string* error);
  // Writes the configuration (atomically, owner-only).
  [[nodiscard]] bool SaveSettings(std::string* error) const;
  // Writes one secret file (owner-only); an empty value removes it.
  [[nodiscard]] bool SaveSecret(const char* name, const std::string& value,
                                std::string* error) const;

  // The programs next to this one (or named by NIMBAL_ENGINE for the engine).
  std::string EnginePath() const;
  std::string ProgramPath(const std::string& name) const;

  Settings settings;
  Secrets secrets;

 private:
  std::string config_dir_;
  std::string data_dir_;
};

// Parses the text of a configuration file. Unknown keys are kept out;
// malformed lines give an error naming the line.
[[nodiscard]] bool ParseSettings(const std::string& text, Settings* settings, std::string* error);
[[nodiscard]] std::string FormatSettings(const Settings& settings);

// Reads the first line of a file that must be private to its owner (no
// access for group or others). Errors name the file and what is wrong.
[[nodiscard]] bool ReadPrivateFirstLine(const std::string& path, std::string* line,
                                        std::string* error);
// Creates a folder and its parents, the last one with the given mode.
[[nodiscard]] bool MakeFolders(const std::string& path, unsigned mode);
// Writes a file atomically with mode 0600.
[[nodiscard]] bool WritePrivateFile(const std::string& path, const std::string& text);
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path);

// Checks that a secret can travel in DLLInput.txt: printable, at most 255
// bytes. Returns the reason when it cannot.
[[nodiscard]] std::optional<std::string> CheckSecretText(const std::string& what,
                                                         const std::string& text);

// Reads a secret from the terminal without echo. False when there is no
// terminal.
[[nodiscard]] bool AskSecret(const std::string& prompt, std::string* value);
// Reads a line from the terminal. False when there is no terminal.
[[nodiscard]] bool AskLine(const std::string& prompt, std::string* value);

// The outcome of a result code in words.
[[nodiscard]] std::string DescribeResult(int code);

}  // namespace nimbal::cli
