// The version-2 master stand-in against this master: loaded with the same
// ENI, both list the document's variables with the same names, directions,
// bit offsets, sizes and owners. The stand-in's tables are only as good as
// this agreement, since the plug-ins for both masters read them alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <qel_test_support/ecat_api_e2e_fixture.h>

#include "v2sim_oracle.h"
#include "qel_test_support/test_paths.h"

namespace ecat_e2e {
namespace {

using Variable = v2sim_oracle::Variable;

// The variables the stand-in's master adds of its own behind the document's
// images: the master's state, the bus status, and each slave's state.
bool StandInsOwn(const std::string& name) {
  const auto ends = [&](const char* tail) {
    const std::string t = tail;
    return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
  };
  return name.rfind("Master.", 0) == 0 || name == "Transition.BusStatus" || ends(".Control.RequestedState") ||
         ends(".InfoData.State");
}

class V2Oracle : public ApiEndToEnd {
 protected:
  // This master connected to a segment built from document, loaded with it,
  // and its variables listed through the exported calls; then freed.
  std::vector<Variable> MasterTable(const std::string& document) {
    std::vector<Variable> variables;
    decltype(&EcatMasterPiVariableList) list = nullptr;
    decltype(&EcatMasterPiVariableGetName) name = nullptr;
    decltype(&EcatMasterPiVariableGetInfoEx) info = nullptr;
    decltype(&EcatMasterPiVariableGetOwner) owner = nullptr;
    bool bound = true;
    BindName(library_, list, "EcatMasterPiVariableList", bound);
    BindName(library_, name, "EcatMasterPiVariableGetName", bound);
    BindName(library_, info, "EcatMasterPiVariableGetInfoEx", bound);
    BindName(library_, owner, "EcatMasterPiVariableGetOwner", bound);
    if (!bound) return variables;

    eni_ = document;
    down_ = false;
    EXPECT_EQ(api_.init(Ini().c_str()), 0u);
    EXPECT_EQ(api_.create(&master_), 0u);
    Connect();
    EXPECT_EQ(LoadInChunks(master_, eni_), 0u);
    uint32_t count = 0;
    EXPECT_EQ(list(master_, nullptr, &count, 0), 0u);
    std::vector<EcatPiVariableHandle> handles(count);
    if (count != 0) {
      EXPECT_EQ(list(master_, handles.data(), &count, 0), 0u);
    }
    for (EcatPiVariableHandle handle : handles) {
      char text[256];
      uint32_t length = sizeof text;
      EcatPiVariableRecord record{};
      Variable variable;
      EXPECT_EQ(name(handle, text, &length), 0u);
      EXPECT_EQ(info(handle, &record), 0u);
      EXPECT_EQ(owner(handle, &variable.owner), 0u);
      variable.name = text;
      variable.direction = record.direction;
      variable.bitSize = record.bitSize;
      variable.bitOffset = record.bitOffset;
      variables.push_back(std::move(variable));
    }
    EXPECT_EQ(api_.disconnect(master_), 0u);
    EXPECT_EQ(api_.free(master_), 0u);
    master_ = 0;
    EXPECT_EQ(api_.destroy(), 0u);
    down_ = true;
    ReleaseSegment();
    return variables;
  }
};

TEST_F(V2Oracle, TheStandInListsTheDocumentsVariablesAsThisMasterDoes) {
  const std::string master = V2SIM_ORACLE_MASTER_DATA, standIn = V2SIM_ORACLE_DATA;
  const std::string documents[] = {master + "/three_slaves.xml", master + "/process_data_three_slaves.xml",
                                   standIn + "/two_axes.xml", standIn + "/packed_inputs.xml"};
  overlay_ = "";
  exchanging_ = false;
  for (const std::string& path : documents) {
    SCOPED_TRACE(path);
    const std::string document = ReadFile(path.c_str());
    ASSERT_FALSE(document.empty());
    std::vector<Variable> standIn;
    std::string error;
    ASSERT_TRUE(v2sim_oracle::StandInVariables(V2SIM_ORACLE_LIBRARY, document, &standIn, &error)) << error;
    const std::vector<Variable> ours = MasterTable(document);
    ASSERT_FALSE(ours.empty());

    std::map<std::string, const Variable*> byName;
    for (const Variable& v : standIn) byName.emplace(v.name, &v);
    for (const Variable& v : ours) {
      SCOPED_TRACE(v.name);
      const auto found = byName.find(v.name);
      ASSERT_NE(found, byName.end()) << "missing in the stand-in";
      EXPECT_EQ(found->second->direction, v.direction);
      EXPECT_EQ(found->second->bitSize, v.bitSize);
      EXPECT_EQ(found->second->bitOffset, v.bitOffset);
      EXPECT_EQ(found->second->owner, v.owner);
      byName.erase(found);
    }
    for (const auto& [extra, variable] : byName) EXPECT_TRUE(StandInsOwn(extra)) << "only the stand-in lists " << extra;
  }
}

}  // namespace
}  // namespace ecat_e2e
