// The predefined stop word lists ("_english_", "_french_", ...): the
// function words of each language, lower case, separated by spaces. They
// are short lists of the most frequent articles, pronouns, prepositions,
// conjunctions and auxiliaries, not exhaustive ones.
#include <map>
#include <string_view>

#include "searchdb/analysis/components.h"

namespace searchdb::analysis::detail {

// Gives access to one shared table from a list name to its words. The key includes both
// underscores and is matched byte for byte, so "_english_" is found but "english" and "_English_"
// are not. The value is one string, not a container: whoever reads it splits it at the spaces. A
// word may occur twice in a list, as "ikkje" does in the Norwegian one, so a reader must not take
// the number of pieces for the number of distinct words.
const std::map<std::string_view, std::string_view>& StopLists() {
  // Built on the first call; the language makes concurrent first calls wait, and the const map
  // needs no lock afterwards. The views point into string literals, so no text is copied; an entry
  // made from a temporary string would dangle. Adjacent literals are joined with nothing between
  // them, so a literal that is followed by another must end in a space: "hango" and "hara" would
  // otherwise fuse into "hangohara". Spelling counts: Romanian holds both "şi" and "și", which are
  // different code points, and Greek is written without accents and with σ at word ends, so "της"
  // does not equal "τησ".
  static const std::map<std::string_view, std::string_view> lists = {
      {"_arabic_",
       "من في على إلى عن مع هذا هذه ذلك تلك التي الذي الذين هو هي هم هن أنا نحن أنت أنتم كان "
       "كانت يكون لم لن لا ما ماذا متى أين كيف كل بعض غير بين حتى إذا إن أن أو ثم قد لقد عند "
       "منذ بعد قبل فوق تحت حيث لكن بل نحو ايضا أيضا و ف ب ل"},
      {"_armenian_",
       "այդ այլ այն այս դու դուք եմ են ենք ես եք է էի էին էինք էիր էիք էր ըստ թ ի ին իսկ իր կամ "
       "համար հետ հետո մենք մեջ մի ն նա նաև նրա նրանք որ որը որոնք որպես ու ում պիտի վրա և"},
      {"_basque_",
       "al anitz arabera asko baina bat batean batek bati batzuei batzuek batzuetan batzuk bera "
       "beraiek berau berauek bere berori beroriek beste bezala da dago dira ditu du dute edo egin "
       "ere eta eurak ez gainera gu gutxi guzti haiei haiek haietan hainbeste hala han handik "
       "hango "
       "hara hari hark hau hauei hauek hauetan hemen hemendik hemengo hi hona honek honela honetan "
       "honi hor hori horiei horiek horietan horko horra horrek horrela horretan horri hortik hura "
       "izan ni noiz nola non nondik nongo nor nora ze zein zen zenbait zenbat zer zergatik ziren "
       "zituen zu zuek zuen zuten"},
      {"_bengali_",
       "এই ও থেকে করে এ না ওই এক্ এবং কিন্তু যে তার তিনি সেই এটি একটি হয় হয়েছে করা করেন "
       "জন্য নিয়ে আর কোন কি সব যা তা তাই যদি তবে হলে হবে ছিল ছিলেন আমি আমরা তুমি আপনি সে "
       "তারা উনি উপর মধ্যে পর আগে দিয়ে"},
      {"_brazilian_",
       "a ao aos aquela aquelas aquele aqueles aquilo as até com como da das de dela delas dele "
       "deles depois do dos e ela elas ele eles em entre essa essas esse esses esta estas este "
       "estes eu isso isto já lhe lhes mais mas me mesmo meu meus minha minhas muito na nas nem "
       "no nos nossa nossas nosso nossos num numa o os ou para pela pelas pelo pelos por qual "
       "quando que quem se sem seu seus sua suas também te teu tua tuas um uma você vocês vos"},
      {"_bulgarian_",
       "а аз ако ала бе без беше би бил била били било близо бъдат бъде бяха в вас ваш ваша "
       "вероятно вече взема ви вие винаги все всеки всички всичко всяка във въпреки върху г ги "
       "главно го д да дали до докато докога дори досега доста е едва един ето за зад заедно "
       "заради засега затова защо защото и из или им има имат иска й каза как каква какво както "
       "какъв като кога когато което които кой който колко която къде където към ли м ме между "
       "мен ми мнозина мога могат може моля момента му н на над назад най направи напред например "
       "нас не него нея ни ние никой нито но някои някой няма обаче около освен особено от отгоре "
       "отново още пак по повече повечето под поне поради после почти прави пред преди през при "
       "пък първо с са само се сега си скоро след сме според сред срещу сте съм със също т тази "
       "така такива такъв там твой те тези ти тн то това тогава този той толкова точно трябва тук "
       "тъй тя тях у харесва ч че често чрез ще щом я"},
      {"_catalan_",
       "a abans ací ah així això al als aleshores algun alguna algunes alguns alhora allà allí "
       "allò altra altre altres amb ambdós ambdues apa aquell aquella aquelles aquells aquest "
       "aquesta aquestes aquests aquí baix cada cadascú cadascuna cadascunes cadascuns com contra "
       "d'un d'una d'unes d'uns dalt de del dels des després dins dintre donat doncs durant e eh "
       "el els em en encara ens entre érem eren éreu es és esta està estàvem estaven estàveu "
       "esteu et etc ets fins fora gairebé ha han has havia he hem heu hi ho i igual iguals jo "
       "la les li llur llurs lo los ma mateix mateixa mateixes mateixos me mentre més meu meus "
       "meva meves molt molta moltes molts mon mons n'he n'hi ne ni no nogensmenys només nosaltres "
       "nostra nostre nostres o oh oi on pas pel pels per però perquè poc poca pocs poques potser "
       "propi qual quals quan quant que què quelcom qui quin quina quines quins s'ha s'han sa "
       "semblant semblants ses seu seus seva seves si sobre sobretot sóc solament sols son són "
       "sons sota sou t'ha t'han t'he ta tal també tampoc tan tant tanta tantes teu teus teva "
       "teves ton tons tot tota totes tots un una unes uns us va vaig vam van vas veu vosaltres "
       "vostra vostre vostres"},
      {"_czech_",
       "a aby aj ale ani aniž ano asi až bez bude budem budeš by byl byla byli bylo být co či "
       "další do ho i jak jako je jeho jej její jejich jen ještě ji jiné již jsem jsi jsme jsou "
       "jste k kam kde kdo když ke která které kterou který kteři ku ma mezi mi mít mně mnou můj "
       "může my na nad nám napište náš naši ne nebo nechť nejsou není než nic nové nový o od ode "
       "on pak po pod podle pokud pouze práve pro proč proto protože první před přes při pta re s "
       "se si sice strana své svůj svých svým svými ta tak také takže tato te tě tedy těma ten "
       "tento teto tím tímto tipy to tohle toho tohoto tom tomto tomuto tu tuto ty tyto u už v "
       "vám váš vaše ve více však všechen vy z za zda zde ze zpět že"},
      {"_danish_",
       "og i jeg det at en den til er som på de med han af for ikke der var mig sig men et har om "
       "vi min havde ham hun nu over da fra du ud sin dem os op man hans hvor eller hvad skal selv "
       "her alle vil blev kunne ind når være dog noget ville jo deres efter ned skulle denne end "
       "dette mit også under have dig anden hende mine alt meget sit sine vor mod disse hvis din "
       "nogle hos blive mange ad bliver hendes været thi jer sådan"},
      {"_dutch_",
       "de en van ik te dat die in een hij het niet zijn is was op aan met als voor had er maar om "
       "hem dan zou of wat mijn men dit zo door over ze zich bij ook tot je mij uit der daar haar "
       "naar heb hoe heeft hebben deze u want nog zal me zij nu ge geen omdat iets worden toch al "
       "waren veel meer doen toen moet ben zonder kan hun dus alles onder ja eens hier wie werd "
       "altijd doch wordt wezen kunnen ons zelf tegen na reeds wil kon niets uw iemand geweest "
       "andere"},
      {"_english_",
       "a an and are as at be but by for if in into is it no not of on or such that the their "
       "then there these they this to was will with"},
      {"_estonian_",
       "aga ei et ja jah kas kui kõik ma me mida midagi mind minu mis mu mul mulle nad nii oled "
       "olen oli oma on pole sa seda see selle siin siis ta te ära ka või kes kus nagu ning ole "
       "oleks olid olnud olla sest siia seal veel vaid juba üle ühe üks"},
      {"_finnish_",
       "olla olen olet on olemme olette ovat ole oli olisi olisit olisin olisimme olisitte "
       "olisivat olit olin olimme olitte olivat ollut olleet en et ei emme ette eivät minä minun "
       "minut minua minussa minusta minuun minulla minulta minulle sinä sinun sinut sinua sinussa "
       "sinusta sinuun sinulla sinulta sinulle hän hänen hänet häntä hänessä hänestä häneen "
       "hänellä häneltä hänelle me meidän meidät meitä meissä meistä meihin meillä meiltä meille "
       "te teidän teidät teitä teissä teistä teihin teillä teiltä teille he heidän heidät heitä "
       "heissä heistä heihin heillä heiltä heille tämä tämän tätä tässä tästä tähän tällä tältä "
       "tälle tänä täksi tuo tuon tuota tuossa tuosta tuohon tuolla tuolta tuolle tuona tuoksi se "
       "sen sitä siinä siitä siihen sillä siltä sille sinä siksi nämä näiden näitä näissä näistä "
       "näihin näillä näiltä näille näinä näiksi ne niiden niitä niissä niistä niihin niillä "
       "niiltä niille niinä niiksi kuka kenen kenet ketä kenessä kenestä keneen kenellä keneltä "
       "kenelle kenenä keneksi mikä minkä mitä missä mistä mihin millä miltä mille minä miksi "
       "joka jonka jota jossa josta johon jolla jolta jolle jona joksi että ja jos koska kuin "
       "mutta "
       "niin sekä sillä tai vaan vai vaikka kanssa mukaan noin poikki yli kun niin nyt itse"},
      {"_french_",
       "a au aux avec ce ces dans de des du elle en et eux il je la le leur lui ma mais me même "
       "mes moi mon ne nos notre nous on ou par pas pour qu que qui sa se ses son sur ta te tes "
       "toi ton tu un une vos votre vous c d j l à m n s t y été étée étées étés étant suis es "
       "est sommes êtes sont serai seras sera serons serez seront serais serait serions seriez "
       "seraient étais était étions étiez étaient fus fut fûmes fûtes furent sois soit soyons "
       "soyez soient fusse fusses fût fussions fussiez fussent ayant eu eue eues eus ai as avons "
       "avez ont aurai auras aura aurons aurez auront aurais aurait aurions auriez auraient avais "
       "avait avions aviez avaient eut eûmes eûtes eurent aie aies ait ayons ayez aient eusse "
       "eusses eût eussions eussiez eussent ceci cela celà cet cette ici ils les leurs quel quels "
       "quelle quelles sans soi"},
      {"_galician_",
       "a aínda alí aquel aquela aquelas aqueles aquilo aquí ao aos as así á ben cando che co coa "
       "comigo con connosco contigo convosco coas cos cun cuns cunha cunhas da dalgunha dalgunhas "
       "dalgún dalgúns das de del dela delas deles desde deste do dos dun duns dunha dunhas e el "
       "ela elas eles en era eran esa esas ese eses esta estaba estar este estes estiven estou eu "
       "é facer foi foron fun había hai iso isto la las lle lles lo los mais me meu meus min miña "
       "miñas moi na nas neste nin no non nos nosa nosas noso nosos nós nun nunha nuns nunhas o os "
       "ou ó ós para pero pode pois pola polas polo polos por que se senón ser seu seus sexa sido "
       "sobre súa súas tamén tan te ten teñen teño ter teu teus ti tido tiña tiven túa túas un "
       "unha unhas uns vos vosa vosas voso vosos vós"},
      {"_german_",
       "aber alle allem allen aller alles als also am an ander andere anderem anderen anderer "
       "anderes anderm andern anderr anders auch auf aus bei bin bis bist da damit dann der den "
       "des dem die das daß derselbe derselben denselben desselben demselben dieselbe dieselben "
       "dasselbe dazu dein deine deinem deinen deiner deines denn derer dessen dich dir du dies "
       "diese diesem diesen dieser dieses doch dort durch ein eine einem einen einer eines einig "
       "einige einigem einigen einiger einiges einmal er ihn ihm es etwas euer eure eurem euren "
       "eurer eures für gegen gewesen hab habe haben hat hatte hatten hier hin hinter ich mich "
       "mir ihr ihre ihrem ihren ihrer ihres euch im in indem ins ist jede jedem jeden jeder "
       "jedes jene jenem jenen jener jenes jetzt kann kein keine keinem keinen keiner keines "
       "können könnte machen man manche manchem manchen mancher manches mein meine meinem "
       "meinen meiner meines mit muss musste nach nicht nichts noch nun nur ob oder ohne sehr "
       "sein seine seinem seinen seiner seines selbst sich sie ihnen sind so solche solchem "
       "solchen solcher solches soll sollte sondern sonst über um und uns unse unsem unsen "
       "unser unses unter viel vom von vor während war waren warst was weg weil weiter welche "
       "welchem welchen welcher welches wenn werde werden wie wieder will wir wird wirst wo "
       "wollen wollte würde würden zu zum zur zwar zwischen"},
      {"_greek_",
       "ο η το οι τα του τησ των τον την και κι κ ειμαι εισαι ειναι ειμαστε ειστε στο στον στη "
       "στην μα αλλα απο για προσ με σε ωσ παρα αντι κατα μετα θα να δε δεν μη μην επι ενω εαν αν "
       "τοτε που πωσ ποιοσ ποια ποιο ποιοι ποιεσ ποιων ποιουσ αυτοσ αυτη αυτο αυτοι αυτων αυτουσ "
       "αυτεσ αυτα εκεινοσ εκεινη εκεινο εκεινοι εκεινεσ εκεινα εκεινων εκεινουσ οπωσ ομωσ ισωσ "
       "οσο οτι"},
      {"_hindi_",
       "अंदर अत अपना अपनी अपने अभी आदि आप इत्यादि इन इनका इन्हीं इन्हें इन्हों इस इसका इसकी इसके इसमें "
       "इसी इसे उन उनका उनकी उनके उनको उन्हीं उन्हें उन्हों उस उसके उसी उसे एक एवं एस ऐसे और कई कर "
       "करता करते करना करने करें कहते कहा का काफ़ी कि कितना किन्हें किन्हों किया किर किस किसी किसे की "
       "कुछ कुल के को कोई कौन कौनसा गया घर जब जहाँ जा जितना जिन जिन्हें जिन्हों जिस जिसे जीधर "
       "जैसा जैसे जो तक तब तरह तिन तिन्हें तिन्हों तिस तिसे तो था थी थे दबारा दिया दुसरा दूसरे दो "
       "द्वारा न नहीं ना निहायत नीचे ने पर पहले पूरा पे फिर बनी बही बहुत बाद बाला बिलकुल भी भीतर "
       "मगर मानो मे में यदि यह यहाँ यही या यिह ये रखें रहा रहे ऱ्वासा लिए लिये लेकिन व वर्ग वह "
       "वहाँ वहीं वाले वुह वे वग़ैरह संग सकता सकते सबसे सभी साथ साबुत साभ सारा से सो ही हुआ हुई "
       "हुए है हैं हो होता होती होते होना होने"},
      {"_hungarian_",
       "a ahogy ahol aki akik akkor alatt által általában amely amelyek amelyekben amelyeket "
       "amelyet amelynek ami amit amolyan amíg amikor át abban ahhoz annak arra arról az azok "
       "azon azt azzal azért aztán azután azonban bár be belül benne cikk cikkek cikkeket csak de "
       "e eddig egész egy egyes egyetlen egyéb egyik egyre ekkor el elég ellen elő először előtt "
       "első én éppen ebben ehhez emilyen ennek erre ez ezt ezek ezen ezzel ezért és fel felé "
       "hanem hiszen hogy hogyan igen így illetve ill ilyen ilyenkor ison ismét itt jó jól jobban "
       "kell kellett keresztül keressünk ki kívül között közül legalább lehet lehetett legyen "
       "lenne lenni lesz lett maga magát majd már más másik meg még mellett mert mely melyek mi "
       "mit míg miért milyen mikor minden mindent mindenki mindig mint mintha mivel most nagy "
       "nagyobb nagyon ne néha nekem neki nem néhány nélkül nincs olyan ott össze ő ők őket pedig "
       "persze rá s saját sem semmi sok sokat sokkal számára szemben szerint szinte talán tehát "
       "teljes tovább továbbá több úgy ugyanis új újabb újra után utána utolsó vagy vagyis valaki "
       "valami valamint való vagyok van vannak volt voltam voltak voltunk vissza vele viszont "
       "volna"},
      {"_indonesian_",
       "ada adalah adanya akan agar aku anda antara apa apabila atas atau bagi bahwa banyak "
       "baru begitu belum berapa bisa boleh dan dalam dari demikian dengan di dia ia ini itu "
       "jadi jika juga kalau kami kamu karena ke kemudian kepada ketika lagi lain lebih maka "
       "masih mereka namun oleh pada para pula saat saja sama sampai sangat saya sebagai sebelum "
       "sedang sejak sekarang selain selama seperti serta setelah sudah supaya tanpa telah "
       "tentang tetapi tidak untuk yaitu yakni yang"},
      {"_irish_",
       "a ach ag agus an aon ar arna as b' ba beirt bhúr caoga ceathair ceathrar chomh chtó chuig "
       "chun cois céad cúig cúigear d' daichead dar de deich deichniúr den dhá do don dtí dá dár "
       "dó faoi faoin faoina faoinár fara fiche gach gan go gur haon hocht i iad idir in ina ins "
       "inár is le leis lena lenár m' mar mo mé na nach naoi naonúr ná ní níor nó nócha ocht "
       "ochtar os roimh sa seacht seachtar seachtó seasca seisear siad sibh sinn sna sé sí tar "
       "thar thú triúr trí trína trínár tríocha tú um ár é éis í ó ón óna ónár"},
      {"_italian_",
       "ad al allo ai agli all agl alla alle con col coi da dal dallo dai dagli dall dagl dalla "
       "dalle di del dello dei degli dell degl della delle in nel nello nei negli nell negl nella "
       "nelle su sul sullo sui sugli sull sugl sulla sulle per tra contro io tu lui lei noi voi "
       "loro mio mia miei mie tuo tua tuoi tue suo sua suoi sue nostro nostra nostri nostre vostro "
       "vostra vostri vostre mi ti ci vi lo la li le gli ne il un uno una ma ed se perché anche "
       "come dov dove che chi cui non più quale quanto quanti quanta quante quello quelli quella "
       "quelle questo questi questa queste si tutto tutti a c e i l o ho hai ha abbiamo avete "
       "hanno abbia abbiate abbiano avrò avrai avrà avremo avrete avranno avrei avresti avrebbe "
       "avremmo avreste avrebbero avevo avevi aveva avevamo avevate avevano ebbi avesti ebbe "
       "avemmo aveste ebbero sono sei è siamo siete sia siate siano sarò sarai sarà saremo sarete "
       "saranno sarei saresti sarebbe saremmo sareste sarebbero ero eri era eravamo eravate erano "
       "fui fosti fu fummo foste furono fossi fosse fossimo fossero essendo"},
      {"_latvian_",
       "aiz ap ar apakš ārpus augšpus bez caur dēļ gar iekš iz kopš labad lejpus līdz no otrpus "
       "pa par pār pēc pie pirms pret priekš starp šaipus uz viņpus virs virspus zem apakšpus un "
       "bet jo ja ka lai tomēr tikko turpretī arī kaut gan tādēļ tā ne tikvien vien kā ir te vai "
       "kamēr ar diezin droši diemžēl nebūt ik it taču nu pat tiklab iekšpus nedz tik nevis "
       "turpretim "
       "jeb iekam iekām iekāms kolīdz līdzko tiklīdz jebšu tālab tāpēc nekā itin jā jau jel nē "
       "nezin tad tikai vis biju biji bija bijām bijāt esmu esi esam esat būšu būsi būs būsim "
       "būsiet tiku tiki tika tikām tikāt tieku tiec tiek tiekam tiekat tikšu tiks tiksim tiksiet "
       "tapu tapi tapāt topat tapšu tapsi taps tapsim tapsiet kļuvu kļuvi kļuva kļuvām kļuvāt "
       "kļūstu kļūsti kļūst kļūstam kļūstat kļūšu kļūsi kļūs kļūsim kļūsiet varēju varējām varēšu "
       "varēsim var varēji varējāt varēsi varēsiet varat varēja varēs"},
      {"_lithuanian_",
       "ar arba aš be bei bet bus buvo būti dar daug dėl į iki ir ja jau jei jie jis jo jog juk "
       "jų ką kad kai kaip kas kiek kol kur kurie kuris lyg man mane mano mes mus nei net nes "
       "nors nuo o pagal per po prie prieš savo su tačiau tai taip tad tas tau tik to toks tu "
       "tuo už yra"},
      {"_norwegian_",
       "og i jeg det at en et den til er som på de med han av ikke ikkje der så var meg seg men "
       "ett har om vi min mitt ha hadde hun nå over da ved fra du ut sin dem oss opp man kan hans "
       "hvor eller hva skal selv sjøl her alle vil bli ble blei blitt kunne inn når være kom noen "
       "noe ville dere som deres kun ja etter ned skulle denne for deg si sine sitt mot å meget "
       "hvorfor dette disse uten hvordan ingen din ditt blir samme hvilken hvilke sånn inni mellom "
       "vår hver hvem vors hvis både bare enn fordi før mange også slik vært være båe begge siden "
       "dykk dykkar dei deira deires deim di då eg ein eit eitt elles honom hjå ho hoe henne "
       "hennar hennes hoss hossen ikkje ingi inkje korleis korso kva kvar kvarhelst kven kvi "
       "kvifor me medan mi mine mykje no nokon noka nokor noko nokre si sia sidan so somt somme "
       "um upp vere vore verte vort varte vart"},
      {"_persian_",
       "و در به از که این را با است برای آن یک خود تا کرد بر هم نیز گفت می شود شده بود ها "
       "کند داد شد دارد ای اما دیگر او ما من تو شما آنها ایشان هر یا باید اند بی پس چه چون "
       "همه هیچ نه اگر ولی وی بین پیش پی روی زیر میان"},
      {"_portuguese_",
       "de a o que e do da em um para com não uma os no se na por mais as dos como mas ao ele "
       "das à seu sua ou quando muito nos já eu também só pelo pela até isso ela entre depois sem "
       "mesmo aos seus quem nas me esse eles você essa num nem suas meu às minha numa pelos elas "
       "qual nós lhe deles essas esses pelas este dele tu te vocês vos lhes meus minhas teu tua "
       "teus tuas nosso nossa nossos nossas dela delas esta estes estas aquele aquela aqueles "
       "aquelas isto aquilo estou está estamos estão estive esteve estivemos estiveram estava "
       "estávamos estavam hei há havemos hão houve tenho tem temos têm tinha tínhamos tinham tive "
       "teve tivemos tiveram sou somos são era éramos eram fui foi fomos foram seja sejam ser"},
      {"_romanian_",
       "acea aceasta această aceea acei aceia acel acela acele acelea acest acesta aceste acestea "
       "aceşti aceştia acolo acum ai aia aibă aici al ale alea altceva altcineva am ar are aş "
       "aşadar asemenea asta astăzi astfel au avea avem aveţi azi bine bucur bună ca că căci când "
       "care cărei căror cărui cât câte câţi către ce cea ceea cei ceilalţi cel cele celor ceva "
       "chiar ci cine cineva contra cu cum cumva da dacă dar de deasupra deci decât deja deşi "
       "despre din dintr dintre doar după ea ei el ele era este eu fără fi fie fiecare fiind "
       "foarte "
       "fost i ia iar ieri îi îl îmi împotriva în înainte înapoi înca încât însă între întrucât "
       "îţi "
       "la le li lor lui mai mea mei mele mereu meu mi mie mine mult multă mulţi ne nici nimeni "
       "nişte noi noastră noastre noi nostru nu ori oricând oricare oricât orice oricine oricum "
       "oriunde pe pentru peste pînă poate pot prea prin printr sa să săi sale sau său se şi sînt "
       "sîntem sînteţi și să își îți așa acești aceștia spre sub sunt suntem sunteţi ta tăi tale "
       "tău te ţi ţie tine toată toate tot "
       "toţi totuşi tu un una unde unei unele uneori unor vă vi voi vor vostru vouă voştri vreo "
       "vreun"},
      {"_russian_",
       "и в во не что он на я с со как а то все она так его но да ты к у же вы за бы по только "
       "ее мне было вот от меня еще нет о из ему теперь когда даже ну вдруг ли если уже или ни "
       "быть был него до вас нибудь опять уж вам ведь там потом себя ничего ей может они тут где "
       "есть надо ней для мы тебя их чем была сам чтоб без будто чего раз тоже себе под будет ж "
       "тогда кто этот того потому этого какой совсем ним здесь этом один почти мой тем чтобы "
       "нее сейчас были куда зачем всех никогда можно при наконец два об другой хоть после над "
       "больше тот через эти нас про всего них какая много разве три эту моя впрочем хорошо свою "
       "этой перед иногда лучше чуть том нельзя такой им более всегда конечно всю между"},
      {"_sorani_",
       "و لە بۆ بە کە ئەم ئەو لەگەڵ دوای پێش هەر یان بەڵام ئێمە ئێوە ئەوان من تۆ ئەو هەموو "
       "زۆر کەم چی کێ کوا چۆن بوو دەبێت نییە هەیە بێ تا ئەگەر"},
      {"_spanish_",
       "de la que el en y a los del se las por un para con no una su al lo como más pero sus le "
       "ya o este sí porque esta entre cuando muy sin sobre también me hasta hay donde quien desde "
       "todo nos durante todos uno les ni contra otros ese eso ante ellos e esto mí antes algunos "
       "qué unos yo otro otras otra él tanto esa estos mucho quienes nada muchos cual poco ella "
       "estar estas algunas algo nosotros mi mis tú te ti tu tus ellas nosotras vosotros vosotras "
       "os mío mía míos mías tuyo tuya tuyos tuyas suyo suya suyos suyas nuestro nuestra nuestros "
       "nuestras vuestro vuestra vuestros vuestras esos esas estoy estás está estamos estáis "
       "están esté estés estemos estéis estén he has ha hemos habéis han haya hayas hayamos "
       "hayáis hayan soy eres es somos sois son sea seas seamos seáis sean era eras éramos erais "
       "eran fui fue fuimos fueron tengo tienes tiene tenemos tenéis tienen"},
      {"_swedish_",
       "och det att i en jag hon som han på den med var sig för så till är men ett om hade de "
       "av icke mig du henne då sin nu har inte hans honom skulle hennes där min man ej vid "
       "kunde något från ut när efter upp vi dem vara vad över än dig kan sina här ha mot alla "
       "under någon eller allt mycket sedan ju denna själv detta åt utan varit hur ingen mitt "
       "ni bli blev oss din dessa några deras blir mina samma vilken er sådan vår blivit dess "
       "inom mellan sådant varför varje vilka ditt vem vilket sitta sådana vart dina vars vårt "
       "våra ert era vilkas"},
      {"_thai_",
       "ไว้ ไม่ ไป ได้ ให้ ใน โดย แห่ง แล้ว และ แรก แบบ แต่ เอง เห็น เลย เริ่ม เรา เมื่อ เพื่อ เพราะ "
       "เป็นการ เป็น เปิดเผย เนื่องจาก เดียวกัน เดียว เช่น เฉพาะ เคย เข้า เขา อีก อาจ อะไร ออก อย่าง "
       "อยู่ อยาก หาก หลาย หลังจาก หลัง หรือ หนึ่ง ส่วน สู่ สุด สามารถ สาม สอง สำหรับ ว่า วัน ลง ร่วม "
       "ราย รับ ระหว่าง รวม ยัง มี มาก มา พร้อม พบ ผ่าน ผล บาง น่า นี้ นัก นอกจาก ทุก ที่สุด ที่ "
       "ทำให้ ทำ ทาง ทั้งนี้ ทั้ง ถ้า ถูก ถึง ต้อง ต่างๆ ต่าง ต่อ ตาม ตั้งแต่ ตั้ง ด้าน ด้วย ดัง ซึ่ง "
       "ช่วง จึง จาก จัด จะ คือ ความ ครั้ง คง ขึ้น ของ ขอ ขณะ ก่อน ก็ การ กับ กัน กว่า กล่าว"},
      {"_turkish_",
       "acaba altmış altı ama ancak arada aslında ayrıca bana bazı belki ben benden beni benim "
       "beri beş bile bin bir birçok biri birkaç birkez birşey birşeyi biz bize bizden bizi "
       "bizim böyle böylece bu buna bunda bundan bunlar bunları bunların bunu bunun burada çok "
       "çünkü da daha dahi de defa değil diğer diye doksan dokuz dolayı dolayısıyla dört edecek "
       "eden ederek edilecek ediliyor edilmesi ediyor eğer elli en etmesi etti ettiği ettiğini "
       "gibi göre halen hangi hatta hem henüz hep hepsi her herhangi herkesin hiç hiçbir için iki "
       "ile ilgili ise işte itibaren itibariyle kadar karşın katrilyon kendi kendilerine kendini "
       "kendisi kendisine kendisini kez ki kim kimden kime kimi kimse kırk milyar milyon mu mü "
       "mı nasıl ne neden nedenle nerde nerede nereye niye niçin o olan olarak oldu olduğu "
       "olduğunu olduklarını olmadı olmadığı olmak olması olmayan olmaz olsa olsun olup olur "
       "olursa oluyor on ona ondan onlar onlardan onları onların onu onun otuz oysa öyle pek "
       "rağmen sadece sanki sekiz seksen sen senden seni senin siz sizden sizi sizin şey şeyden "
       "şeyi şeyler şöyle şu şuna şunda şundan şunları şunu tarafından trilyon tüm üç üzere var "
       "vardı ve veya ya yani yapacak yapılan yapılması yapıyor yapmak yaptı yaptığı yaptığını "
       "yaptıkları yedi yerine yetmiş yine yirmi yoksa yüz zaten"},
  };
  // The reference and the views inside it stay valid until static objects are destroyed at exit,
  // so a caller may hold them without copying. The map is const, which rules out operator[]; a
  // lookup goes through find or at and has to deal with an unknown name itself. Sizes of the views
  // count bytes, not characters, which matters for the lists outside ASCII.
  return lists;
}

}  // namespace searchdb::analysis::detail
