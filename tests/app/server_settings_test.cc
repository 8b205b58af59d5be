/*
 * Checks how an ini file's text becomes a TServerSettings: defaults for absent keys, values taken
 * from the right section, and warnings for values that are not numbers. The tests write a
 * Config.ini into a temporary folder and pass it through TIniFile to ReadServerSettings, so
 * parsing and conversion are tested together.
 */
#include "app/server_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "tests/app/temp_folder.h"

namespace {

// Leaves out the list of warnings, which is optional; the last test passes one.
TServerSettings Read(const std::string& text) {
  TTempFolder folder;
  WriteFile(folder / "Config.ini", text);
  return ReadServerSettings(TIniFile(folder / "Config.ini"));
}

TEST(ServerSettingsTest, AFileWithoutTheKeysLeavesEverySettingOff) {
  const TServerSettings s = Read("[HOST]\r\nIP=127.0.0.1\r\n");
  EXPECT_EQ(s.root, "");
  EXPECT_FALSE(s.shared_downloads);
  EXPECT_FALSE(s.extensions);
  EXPECT_EQ(s.idle_timeout + s.max_login_failures + s.data_timeout + s.max_connections +
                s.max_connections_per_ip + s.passive_port_min + s.passive_port_max,
            0);
  // The joined text is empty only if each of the four strings is.
  EXPECT_EQ(s.transfer_log + s.passive_address + s.tls_certificate + s.tls_private_key, "");
  EXPECT_FALSE(s.tls_require);
  EXPECT_FALSE(s.tls_require_reuse);
}

TEST(ServerSettingsTest, ReadsEachKeyFromItsSection) {
  const TServerSettings s = Read(
      "[server]\nRoot=srv\nSharedDownloads=1\nExtensions=2\nIdleTimeout=300\n"
      "MaxLoginFailures=3\nDataTimeout=120\nMaxConnections=500\nMaxConnectionsPerIP=20\n"
      "TransferLog=xfer.log\n[Passive]\nPortMin=50000\nPortMax=0xC365\nAddress=203.0.113.7\n"
      "[TLS]\nCertificate=cert.pem\nPrivateKey=key.pem\nRequire=1\nRequireReuse=x\n"
      // A key of another section is not taken.
      "[HOST]\nDataTimeout=9\n");
  EXPECT_EQ(s.root, "srv");
  EXPECT_TRUE(s.shared_downloads);
  // Extensions=2 counts as on, so a switch need not be exactly 1.
  EXPECT_TRUE(s.extensions);
  EXPECT_EQ(s.idle_timeout, 300);
  EXPECT_EQ(s.max_login_failures, 3);
  // The 9 under [HOST] comes later in the file but does not override this.
  EXPECT_EQ(s.data_timeout, 120);
  EXPECT_EQ(s.max_connections, 500);
  EXPECT_EQ(s.max_connections_per_ip, 20);
  EXPECT_EQ(s.transfer_log, "xfer.log");
  EXPECT_EQ(s.passive_port_min, 50000);
  // Hexadecimal is accepted: 0xC365 is 12 * 4096 + 3 * 256 + 6 * 16 + 5 = 50021.
  EXPECT_EQ(s.passive_port_max, 50021);
  EXPECT_EQ(s.passive_address, "203.0.113.7");
  EXPECT_EQ(s.tls_certificate, "cert.pem");
  EXPECT_EQ(s.tls_private_key, "key.pem");
  EXPECT_TRUE(s.tls_require);
  EXPECT_FALSE(s.tls_require_reuse);  // not a number: the default
}

TEST(ServerSettingsTest, AValueThatIsNotANumberIsSaidAndTakenAsTheDefault) {
  TTempFolder folder;
  const std::string file = folder / "Config.ini";
  WriteFile(file,
            "[Server]\nUploadReceipt=yes\nIdleTimeout=300\nAtomicUploads=\n"
            "[Hooks]\nMaxRunning=many\n[Limits]\nUploadRate=99999999999\n");
  // Compared whole below, order included: UploadRate comes before MaxRunning although the file has
  // them the other way round, so warnings do not follow the file's order.
  std::vector<std::string> warnings;
  const TServerSettings s = ReadServerSettings(TIniFile(file), &warnings);
  EXPECT_FALSE(s.upload_receipt);
  // A bad value does not disturb its neighbours in the section.
  EXPECT_EQ(s.idle_timeout, 300);
  // The default here is 4, so a bad value is not simply read as 0.
  EXPECT_EQ(s.hook_max_running, 4);
  // 99999999999 is beyond the largest 32-bit value, 4294967295, and gives the default, not a
  // truncated number.
  EXPECT_EQ(s.upload_rate, 0);
  // An empty value is an unset key, as before; a number past 32 bits is none.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          file + ": [Server] UploadReceipt=yes is not a number; taken as its "
                                 "default, 0",
                          file + ": [Limits] UploadRate=99999999999 is not a number; taken as "
                                 "its default, 0",
                          file + ": [Hooks] MaxRunning=many is not a number; taken as its "
                                 "default, 4",
                      }));
}

}  // namespace
