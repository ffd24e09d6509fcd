// Static shop page. This first cut fills the texts and hands purchases to the framing window;
// pictures, service icons and the purchase address arrive with the complete page.
(function () {
  'use strict';

  var PURCHASE_URL = '';

  var PRODUCT = {
    storeName: '',
    rating: '10',
    shipSpeed: '平均24小时内发货',
    promo: '88VIP 专享 · 多档优惠',
    title: '[电池版]通用维莫里跑轮计数器维莫里跑轮计圈器智能跑轮计数器',
    sales: '已售 1000+',
    price: '98',
    shipFrom: '广东佛山',
    shipTo: '',
    shipping: '快递：免运费（包邮）',
    sku: '白色',
    services: [
      { icon: 'ship', label: '48小时内发货' },
      { icon: 'return-shield', label: '退货宝' },
      { icon: 'return-7d', label: '7天无理由退换' },
      { icon: 'refund-fast', label: '极速退款' },
    ],
    mainImages: [],
    detailImages: [],
  };

  function setText(id, text) {
    var el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  function renderProduct(p) {
    setText('shop-store-name', p.storeName);
    setText('shop-rating', p.rating);
    setText('shop-ship-speed', p.shipSpeed);
    setText('shop-promo', p.promo);
    setText('shop-title', p.title);
    setText('shop-sales-text', p.sales);
    setText('shop-price', p.price);
    setText('shop-ship-from', p.shipFrom + ' ' + p.shipTo);
    setText('shop-shipping', p.shipping);
    setText('shop-sku', p.sku);

    var list = document.getElementById('shop-services');
    if (list) {
      list.replaceChildren();
      p.services.forEach(function (entry) {
        var item = document.createElement('li');
        item.className = 'shop-service-item';
        var label = document.createElement('span');
        label.className = 'shop-service-label';
        label.textContent = typeof entry === 'string' ? entry : entry.label;
        item.appendChild(label);
        list.appendChild(item);
      });
    }
  }

  function openPurchase(url) {
    if (window.parent && window.parent !== window) {
      window.parent.postMessage({ type: 'shop-open-purchase', url: url }, '*');
      return;
    }
    if (url) window.open(url, '_blank', 'noopener,noreferrer');
  }

  function wireActions() {
    ['btn-buy', 'btn-cart'].forEach(function (id) {
      var button = document.getElementById(id);
      if (button) button.addEventListener('click', function () { openPurchase(PURCHASE_URL); });
    });
  }

  renderProduct(PRODUCT);
  wireActions();
})();
