#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Kestrava Postwatch"));
    window.resize(696, 480);
    window.show();
    return app.exec();
}
