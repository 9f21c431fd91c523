/*
 * Checks the helpers around the folio record: the test for label noise, the merge of two parse
 * results and the JSON form of the charges. The noise test matters to the merge, because a hotel
 * name that is mere label text counts as missing on either side.
 */
#include "pdf_extractor/folio_record.h"

#include <gtest/gtest.h>

namespace kvr::pdf_extractor {
namespace {

TEST(FolioRecord, LabelNoise) {
  struct Case { const char* text; bool noise; };
  // Five digits pass but six are noise, also behind No. in front. Digits inside a line that names
  // a hotel do no harm.
  const Case cases[] = {{"   ", true},
                        {"IHG Rewards Club Member", true},
                        {"Folio No. 123", true},
                        {"12345", false},
                        {"123456", true},
                        {"No. 1234567", true},
                        {"Room 123456 Shenzhen Hotel", false},
                        {"深圳东华假日酒店", false}};
  for (const auto& c : cases) EXPECT_EQ(is_folio_label_noise(c.text), c.noise) << c.text;
}

TEST(FolioRecord, MergeFillsGapsOnly) {
  ParsedHotelFolio source;
  source.hotel_name = "Holiday Inn Shenzhen";
  source.guest_name = " 张三 ";
  source.charges = {{std::string("05/01"), std::string("房费"), std::string("1.00")},
                    {std::nullopt, std::string("洗衣"), std::string("2.00")}};
  source.total_amount = "3.00";
  source.currency = "CNY";

  // The target holds a noisy hotel name and a blank guest name; both count as gaps and are filled.
  ParsedHotelFolio noisy;
  noisy.hotel_name = "IHG Rewards Club";
  noisy.guest_name = "   ";
  merge_folio_parse_results(noisy, source);
  EXPECT_EQ(noisy.hotel_name, "Holiday Inn Shenzhen");
  EXPECT_EQ(noisy.guest_name, " 张三 ");  // copied as stored
  EXPECT_EQ(noisy.charges, source.charges);
  EXPECT_EQ(noisy.total_amount, "3.00");
  EXPECT_EQ(noisy.currency, std::nullopt);  // never taken

  // Charges are taken as a whole list or not at all. A target that has one keeps it, and the two
  // from the source are not appended.
  ParsedHotelFolio proper;
  proper.hotel_name = "Shenzhen Hotel";
  proper.charges = {{std::nullopt, std::string("x"), std::string("9.00")}};
  merge_folio_parse_results(proper, source);
  EXPECT_EQ(proper.hotel_name, "Shenzhen Hotel");
  ASSERT_EQ(proper.charges.size(), 1u);
  EXPECT_EQ(proper.charges[0].amount, "9.00");

  // An absent name stays absent when the source offers label noise.
  ParsedHotelFolio empty;
  ParsedHotelFolio noisy_source;
  noisy_source.hotel_name = "Folio No 5566";
  merge_folio_parse_results(empty, noisy_source);
  EXPECT_EQ(empty.hotel_name, std::nullopt);
}

TEST(FolioRecord, ChargesJson) {
  // Absent parts are written as null, so an item keeps its three keys, in this order.
  EXPECT_EQ(charges_to_json({{std::string("05/01"), std::nullopt, std::string("1.00")}}),
            R"([{"date":"05/01","description":null,"amount":"1.00"}])");
  EXPECT_EQ(charges_to_json({}), "[]");
}

}  // namespace
}  // namespace kvr::pdf_extractor
