/*
 * Builds the word and sender-domain lists that the mail rules test a subject and sender against.
 * mail_category_keywords starts from an empty record and passes each set to fill, which puts views
 * of string literals into it, so the result holds no text of its own. The sets are independent: a
 * word may stand in several of them, and choosing between the categories is left to the code that
 * reads the tables.
 */
#include "ticket_classifier/mail_keywords.h"

#include <initializer_list>

namespace kvr::ticket_classifier {
namespace {

// Adds to whatever the set already holds; a word listed twice in one set is kept once, because the
// set compares text and not addresses. Only the views are copied, so the characters must outlive
// the table. String literals do; a view of a local std::string would dangle.
void fill(KeywordSet& set, std::initializer_list<std::string_view> words) {
  set.reserve(words.size());
  for (auto w : words) set.insert(w);
}

}  // namespace

// Each call fills all the sets anew and hands the record over by value, so it pays to build it
// once and pass it on by reference, as classify_email_by_rules takes it.
MailKeywordTables mail_category_keywords() {
  MailKeywordTables t;
  // Short entries sit inside longer ones, and with the length weights documented for
  // score_keywords this adds up: in UTF-8 酒店 has 6 bytes and 酒店发票 has 12, so a subject with 酒店发票
  // hits both for 0.25 + 0.25 = 0.5. Dropping a short entry therefore also lowers the score of the
  // longer phrases.
  fill(t.hotel_invoice_keywords, {"酒店发票", "住宿发票", "房费发票", "hotel invoice", "accommodation invoice", "住宿服务",
                                  "酒店服务", "房费", "住宿费", "酒店", "宾馆", "旅馆", "住宿"});
  // 餐饮消费 is listed here and again among the dining keywords, so such a subject counts for both
  // categories.
  fill(t.hotel_folio_keywords, {"酒店水单", "住宿水单", "酒店账单", "住宿账单", "消费明细", "账单明细", "folio",
                                "hotel folio", "消费清单", "明细账单", "住宿明细", "房间消费", "迷你吧", "餐饮消费",
                                "洗衣服务", "电话费", "房间服务", "电子账单", "您的账单"});
  fill(t.train_keywords, {"火车票", "铁路", "12306", "高铁", "动车", "列车", "train ticket", "railway ticket", "g字头",
                          "d字头", "c字头", "城际", "普快", "特快", "直达", "硬座", "软座", "硬卧", "软卧", "二等座",
                          "一等座", "商务座", "购票成功", "订单确认", "电子客票", "行程信息"});
  // "cits gbt invoice" holds three entries at once: itself, "cits gbt" and "gbt invoice". 预订确认 and
  // "booking confirmation" are booking confirmation keywords too, so they do not single out a
  // flight.
  fill(t.flight_keywords, {"机票", "航班", "航空", "air ticket", "flight ticket", "boarding pass", "登机牌", "值机",
                           "选座", "航班动态", "航班信息", "航班确认", "出票成功", "预订确认", "booking confirmation",
                           "e-ticket", "经济舱", "商务舱", "头等舱", "公务舱", "明珠经济舱", "超级经济舱",
                           "cits gbt invoice", "cits gbt", "gbt invoice", "cits invoice"});
  fill(t.itinerary_keywords, {"行程单", "itinerary", "行程确认", "travel itinerary", "trip confirmation", "出行计划",
                              "行程安排", "travel plan", "旅程", "trip plan", "航班行程", "火车行程", "综合行程", "多程",
                              "往返", "单程"});
  // 增值税普通发票 names no meal; a subject with that general invoice title still gains a dining score.
  fill(t.dining_keywords, {"餐饮发票", "餐费发票", "餐饮费", "餐费", "dining invoice", "meal invoice", "餐饮消费",
                           "就餐发票", "饭店发票", "餐厅发票", "餐饮", "就餐", "用餐", "外卖发票", "food delivery",
                           "增值税普通发票", "餐饮服务费", "订餐", "配送费", "网络订餐"});
  // "trip" also occurs inside the itinerary entries "trip confirmation" and "trip plan", and 电子行程单
  // contains the itinerary entry 行程单, so those subjects score in both sets.
  fill(t.ride_hailing_keywords, {"网约车", "打车", "出行", "ride", "trip", "didi", "滴滴", "uber", "优步", "花小猪",
                                 "t3出行", "曹操出行", "美团打车", "首汽约车", "神州专车", "享道出行", "如祺出行",
                                 "行程结束", "行程费用", "车费", "打车费", "出行发票", "网约车发票", "电子行程单",
                                 "行程详情", "乘车记录"});
  fill(t.promotion_keywords,
       {"促销", "优惠", "折扣", "sale", "discount", "promotion", "广告", "推广", "营销", "marketing", "advertisement",
        "订阅", "newsletter", "邮件订阅", "unsubscribe", "调研", "问卷", "survey", "questionnaire", "调查", "抽奖",
        "中奖", "lottery", "win", "prize", "免费", "free", "赠送", "gift", "限时", "会员", "vip", "积分", "credit",
        "reward", "新品上市", "新品发布", "new arrival", "新品推荐", "清仓", "甩卖", "特价", "秒杀", "团购", "邀请",
        "推荐有礼", "referral", "invite", "系统通知", "账户提醒", "安全提醒", "登录提醒", "密码重置", "验证邮件",
        "验证码", "verification", "社交", "关注", "粉丝", "like", "comment", "招聘", "求职", "job", "career",
        "hiring"});
  fill(t.booking_confirmation_keywords,
       {"预订确认", "booking confirmation", "reservation confirmation", "确认号", "confirmation number",
        "confirmation no", "预订成功", "reservation confirmed", "booking confirmed", "您的预订", "your reservation",
        "your booking", "reservation details", "预订详情", "booking details", "upcoming stay", "即将入住", "入住详情"});
  // 信用卡电子账单 contains 电子账单 from the folio keywords, so a card statement's subject scores there as
  // well.
  fill(t.statement_keywords,
       {"信用卡电子账单", "信用卡账单", "银行对账单", "账户对账单", "credit card statement", "bank statement",
        "account statement", "账单周期", "billing cycle", "账单日", "还款日", "最低还款额", "应还款金额", "本期账单",
        "信用卡月结单", "招商银行", "工商银行", "建设银行", "农业银行", "中国银行", "交通银行", "中信银行", "浦发银行",
        "民生银行", "光大银行", "平安银行", "兴业银行", "广发银行", "华夏银行", "邮储银行"});
  // Hotel groups and brands (main, Chinese, mailing and reservation domains),
  // then hotel-booking, travel, home-sharing, review and local-services platforms.
  fill(t.hotel_domains,
       {"@marriott.com", "@marriott.com.cn", "@email.marriott.com", "@marriott-email.com", "@res.marriott.com",
        "@marriottbonvoy.com", "@ritzcarlton.com", "@sheraton.com", "@westin.com", "@starwoodhotels.com",
        "@email.starwoodhotels.com", "@whotels.com", "@stregis.com", "@jwmarriott.com", "@renaissance-hotels.com",
        "@courtyard.com", "@fourpoints.com", "@hilton.com", "@hilton.com.cn", "@h1.hilton.com", "@h2.hilton.com",
        "@hiltonhotels.com", "@hilton-hotels.com", "@email.hilton.com", "@doubletree.com", "@hamptoninn.com",
        "@hampton.com.cn", "@conradhotels.com", "@waldorfastoria.com", "@ihg.com", "@ihg.com.cn", "@mc.ihg.com",
        "@email.ihg.com", "@ihgmail.com", "@holidayinn.com", "@holidayinn.cn", "@crowneplaza.com",
        "@crowneplaza.cn", "@intercontinental.com", "@hualuxe.com", "@hyatt.com", "@hyatt.com.cn", "@email.hyatt.com",
        "@hyatthotels.com", "@accor.com", "@accorhotels.com", "@accor.com.cn", "@email.accor.com", "@all.com",
        "@sofitel.com", "@novotel.com", "@ibis.com", "@pullmanhotels.com", "@fairmont.com", "@shangri-la.com",
        "@shangri-la.com.cn", "@email.shangri-la.com", "@kerryhotels.com", "@wyndham.com", "@wyndhamhotels.com",
        "@email.wyndhamhotels.com", "@radissonhotels.com", "@radisson.com", "@bestwestern.com", "@choicehotels.com",
        "@fourseasons.com", "@mandarinoriental.com", "@peninsula.com", "@langhamhotels.com", "@marcopolohotels.com",
        "@nikkohotels.com", "@okura.com", "@banyantree.com", "@aman.com", "@minorhotels.com", "@melia.com",
        "@huazhu.com", "@huazhu.com.cn", "@hworld.com", "@hantinghotels.com", "@jiinn.com", "@jinjianghotels.com",
        "@jinjiang.com", "@jinjianghotels.com.cn", "@bthhotels.com", "@homeinns.com", "@7daysinn.cn",
        "@plateno.com", "@atour.com", "@yaduo.com", "@greentreeinn.com", "@dossen.com", "@podinns.com",
        "@vienna-hotels.com", "@wyn88.com", "@sunmei.com", "@jinling.com", "@newcenturyhotels.com", "@kaiyuanhotels.com",
        "@hnagroup.com", "@jianguo.com", "@swissotel.com", "@urcove.com", "@yifei-hotels.com", "@ctrip.com",
        "@trip.com", "@ctripcorp.com", "@mail.ctrip.com", "@qunar.com", "@elong.com", "@ly.com", "@tongcheng.com",
        "@fliggy.com", "@alitrip.com", "@meituan.com", "@dianping.com", "@tujia.com", "@xiaozhu.com", "@airbnb.com",
        "@airbnb.cn", "@booking.com", "@mailer.booking.com", "@agoda.com", "@agoda-emails.com", "@expedia.com",
        "@expediamail.com", "@hotels.com", "@mail.hotels.com", "@tripadvisor.com", "@kayak.com", "@zhuna.cn",
        "@mafengwo.cn"});
  // An entry starts at the "@", so "@aa.com" does not match a sender at baa.com. For the same
  // reason mail.ceair.com needs an entry of its own next to "@ceair.com". The last entry is taken
  // from the header's constant, so the table follows when that constant changes.
  fill(t.airline_domains,
       {"@airchina.com", "@airchina.com.cn", "@mail.airchina.com.cn", "@csair.com", "@email.csair.com", "@ceair.com",
        "@mail.ceair.com", "@hainanairlines.com", "@hnair.com", "@xiamenair.com", "@shenzhenair.com",
        "@sichuanair.com", "@juneyaoair.com", "@ch.com", "@shandongair.com.cn", "@luckyair.net", "@tibetairlines.com.cn",
        "@jdair.net", "@westair.cn", "@loongair.cn", "@okair.net", "@chengduair.cn", "@9air.com", "@cathaypacific.com",
        "@singaporeair.com", "@ana.co.jp", "@jal.com", "@emirates.com", "@united.com", "@delta.com", "@aa.com",
        "@lufthansa.com", "@britishairways.com", "@airfrance.fr", "@klm.com", "@qatarairways.com", "@koreanair.com",
        "@flyasiana.com", "@thaiairways.com", "@evaair.com", "@china-airlines.com", "@travelsky.com",
        kTravelAgencyDomain});
  fill(t.railway_domains, {"@12306.cn", "@rails.12306.cn", "@china-railway.com.cn", "@crgt.com", "@mtr.com.hk",
                           "@crcc.cn", "@cr-hk.com"});
  // "@meituan.com" is among the hotel domains too, so a sender there matches both sets.
  fill(t.ride_hailing_domains, {"@didiglobal.com", "@mail.didiglobal.com", "@didichuxing.com", "@xiaojukeji.com",
                                "@uber.com", "@t3go.cn", "@caocaokeji.cn", "@01zhuanche.com", "@zuche.com",
                                "@ehi.com.cn", "@ruqimobility.com", "@huaxiaozhu.com", "@amap.com", "@didapinche.com",
                                "@sqzc.com", "@meituan.com", "@xiangdao.com"});
  return t;
}

}  // namespace kvr::ticket_classifier
