// The static product page of the counter. Framed by the application's Buy tab it hands purchases
// to the window that frames it; opened on its own it opens the marketplace's item page.
// The page build fills in the build-setting placeholders below.
(function () {
  'use strict';

  var ITEM_HOST = '__TALLYMERE_MARKETPLACE_ITEM_HOST__';
  var ITEM_ID = '__TALLYMERE_DEFAULT_ITEM_ID__';
  var IMAGE_BASE = 'https://__TALLYMERE_IMAGE_CDN_DOMAIN__/velmori/counter/';

  var PURCHASE_URL = 'https://' + ITEM_HOST + '/item.htm?id=' + ITEM_ID;

  function pictures(prefix, count) {
    var list = [];
    for (var i = 1; i <= count; i++) list.push(IMAGE_BASE + prefix + (i < 10 ? '0' : '') + i + '.jpg');
    return list;
  }

  var PRODUCT = {
    storeName: 'Velmori 维莫里官方店',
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
    mainImages: pictures('main-', 4),
    detailImages: pictures('detail-', 17),
  };

  var SVG_NS = 'http://www.w3.org/2000/svg';

  // Line drawings on a 16 by 16 grid: [element, attributes] pairs.
  var ICONS = {
    ship: [
      ['path', { d: 'M1.5 4.5h8v6.5h-8z' }],
      ['path', { d: 'M9.5 7h3l2 2.2V11h-5' }],
      ['circle', { cx: '4.5', cy: '12.3', r: '1.3' }],
      ['circle', { cx: '11.8', cy: '12.3', r: '1.3' }],
    ],
    'return-shield': [
      ['path', { d: 'M8 1.6l5.2 1.9v4.2c0 3-2.2 5.4-5.2 6.7-3-1.3-5.2-3.7-5.2-6.7V3.5z' }],
      ['path', { d: 'M5.6 8.1l1.7 1.7 3.2-3.4' }],
    ],
    'return-7d': [
      ['rect', { x: '2', y: '3.5', width: '12', height: '10.5', rx: '2.5' }],
      ['path', { d: 'M5.8 8.75h4.4M8 6.55v4.4' }],
      ['path', { d: 'M10.6 1.4l1.9 2.1-1.9 2.1' }],
    ],
    'refund-fast': [['path', { d: 'M9.2 1.5L3.6 9h4.1l-1 5.5L12.4 7H8.3z' }]],
  };

  function serviceIconSvg(name) {
    var shapes = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : ICONS.ship;
    var svg = document.createElementNS(SVG_NS, 'svg');
    var attrs = {
      width: '16',
      height: '16',
      viewBox: '0 0 16 16',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': '1.2',
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
    };
    Object.keys(attrs).forEach(function (k) {
      svg.setAttribute(k, attrs[k]);
    });
    shapes.forEach(function (shape) {
      var el = document.createElementNS(SVG_NS, shape[0]);
      Object.keys(shape[1]).forEach(function (k) {
        el.setAttribute(k, shape[1][k]);
      });
      svg.appendChild(el);
    });
    return svg;
  }

  function absUrl(url) {
    return typeof url === 'string' && url.indexOf('//') === 0 ? 'https:' + url : url;
  }

  function tuneCdnImage(img) {
    img.setAttribute('referrerpolicy', 'no-referrer');
    img.setAttribute('decoding', 'async');
    return img;
  }

  function setText(id, text) {
    var el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  function picture(src, alt) {
    var img = tuneCdnImage(document.createElement('img'));
    img.src = absUrl(src);
    img.alt = alt;
    return img;
  }

  function renderServices(list, services) {
    list.replaceChildren();
    services.forEach(function (entry) {
      var label = typeof entry === 'string' ? entry : entry.label;
      var icon = typeof entry === 'string' ? 'ship' : entry.icon;
      var item = document.createElement('li');
      item.className = 'shop-service-item';
      var iconBox = document.createElement('span');
      iconBox.className = 'shop-service-icon';
      iconBox.appendChild(serviceIconSvg(icon));
      var text = document.createElement('span');
      text.className = 'shop-service-label';
      text.textContent = label;
      item.appendChild(iconBox);
      item.appendChild(text);
      list.appendChild(item);
    });
  }

  function renderGallery(thumbs, main, images, title) {
    if (main) {
      tuneCdnImage(main);
      main.alt = title;
      if (images.length > 0) main.src = absUrl(images[0]);
    }
    if (!thumbs) return;
    thumbs.replaceChildren();
    images.forEach(function (src, i) {
      var button = document.createElement('button');
      button.type = 'button';
      button.className = i === 0 ? 'shop-thumb is-active' : 'shop-thumb';
      button.setAttribute('role', 'tab');
      button.setAttribute('aria-selected', i === 0 ? 'true' : 'false');
      button.setAttribute('aria-label', '主图 ' + (i + 1));
      button.appendChild(picture(src, ''));
      button.addEventListener('click', function () {
        if (main) main.src = absUrl(src);
        Array.prototype.forEach.call(thumbs.children, function (other) {
          var chosen = other === button;
          other.classList.toggle('is-active', chosen);
          other.setAttribute('aria-selected', chosen ? 'true' : 'false');
        });
      });
      thumbs.appendChild(button);
    });
  }

  function renderDetails(area, images, title) {
    area.replaceChildren();
    images.forEach(function (src) {
      var img = picture(src, title);
      img.className = 'shop-detail-image';
      img.setAttribute('loading', 'lazy');
      area.appendChild(img);
    });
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

    var services = document.getElementById('shop-services');
    if (services) renderServices(services, p.services);
    renderGallery(
      document.getElementById('shop-thumbs'),
      document.getElementById('shop-main-image'),
      p.mainImages,
      p.title,
    );
    var details = document.getElementById('shop-detail-images');
    if (details) renderDetails(details, p.detailImages, p.title);
  }

  function openPurchase(url) {
    if (window.parent && window.parent !== window) {
      window.parent.postMessage({ type: 'shop-open-purchase', url: url }, '*');
      return;
    }
    window.open(url, '_blank', 'noopener,noreferrer');
  }

  function wireActions() {
    ['btn-buy', 'btn-cart'].forEach(function (id) {
      var button = document.getElementById(id);
      if (button)
        button.addEventListener('click', function () {
          openPurchase(PURCHASE_URL);
        });
    });
  }

  renderProduct(PRODUCT);
  wireActions();
})();
