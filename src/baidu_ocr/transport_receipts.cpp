/*
 * Renders the replies of three transport recognisers as labelled lines. The renderers share one
 * pattern: no words_result gives "", otherwise fields are added by name in a fixed order. None of
 * them looks at error_code, so the caller must have checked it before.
 */
#include "baidu_ocr/transport_receipts.h"

#include "baidu_ocr/labelled_lines.h"

namespace kvr::baidu_ocr {

std::string render_taxi_receipt_ocr_text(const TaxiReceiptResult& result) {
  if (!result.words_result) return "";
  const TaxiReceiptWords& w = *result.words_result;
  LabelledLines out;
  out.add("发票代码", w.invoice_code);
  out.add("发票号码", w.invoice_num);
  out.add("车牌号", w.taxi_num);
  out.add("日期", w.date);
  out.add("时间", w.time);
  out.add("里程", w.mileage);
  // price and total_fare keep separate labels, 金额 and 总金额, so the two amounts stay distinguishable
  // in the text.
  out.add("金额", w.price);
  out.add("总金额", w.total_fare);
  out.add("燃油附加费", w.fuel_oil_surcharge);
  out.add("叫车服务费", w.call_service_surcharge);
  return out.take();
}

std::string render_toll_invoice_ocr_text(const TollInvoiceResult& result) {
  if (!result.words_result) return "";
  const TollInvoiceWords& w = *result.words_result;
  LabelledLines out;
  out.add("发票代码", w.invoice_code);
  out.add("发票号码", w.invoice_num);
  out.add("开票日期", w.invoice_date);
  out.add("入口站", w.entrance);
  out.add("出口站", w.exit);
  out.add("金额", w.total_amount);
  out.add("车辆类型", w.vehicle_type);
  out.add("车牌号", w.vehicle_plate);
  return out.take();
}

std::string render_ride_itinerary_ocr_text(const RideItineraryResult& result) {
  if (!result.words_result) return "";
  const RideItineraryWords& w = *result.words_result;
  LabelledLines out;
  out.add("订单号", w.order_id);
  out.add("开始时间", w.start_time);
  out.add("结束时间", w.end_time);
  out.add("出发地", w.departure);
  out.add("目的地", w.destination);
  // Line order is set here and not by the record: distance precedes total_amount, although the
  // record declares them the other way round.
  out.add("里程", w.distance);
  out.add("总金额", w.total_amount);
  out.add("司机姓名", w.driver_name);
  out.add("车牌号", w.car_number);
  out.add("车型", w.car_model);
  return out.take();
}

}  // namespace kvr::baidu_ocr
