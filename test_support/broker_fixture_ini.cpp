// Test fixture: a test INI through the master's parser, kept apart from the
// broker process so that a client-only test (one that loads the library by
// name) can run the broker without linking the master.
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "qel_test_support/broker_fixture.h"

namespace qel_test {

bool BrokerProcess::ApplyIniFor(const std::string& location, const std::string& extraLines) {
  EcatIniParserEx* engine = EcatIniParserExCreate();
  if (engine == nullptr) return false;
  const std::string text = "[QELMaster]\nResourceManager.Location=" + location + "\n" + extraLines;
  const bool ok = EcatIniParserInitDefaultExParameters(engine) == 0 &&
                  EcatIniParserExParse(engine, text.data(), static_cast<uint32_t>(text.size())) == 0;
  EcatIniParserExDestroy(engine);
  return ok;
}

}  // namespace qel_test
